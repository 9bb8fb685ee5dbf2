' A VBScript session over TLS against vsftpd, which waits for the client's
' own close alert on a data connection before it closes it and sends 226:
' every transfer and listing must complete. Arguments: host, port, the
' certificate's SHA-256 fingerprint, local directory (also the current
' directory). Runs behind checks.vbs.

Dim host, port, pin, dir
host = args(0) : port = CLng(args(1)) : pin = args(2) : dir = args(3)

Dim f, r, names
Set f = CreateObject("VelkFTP.Functions")
f.Security = 1
f.TrustedCertificate = pin
' A transfer that hangs at its end fails within this rather than for ever.
f.Timeout = 20
r = f.Connect(host, port, "anonymous", "")
Check r = 1, "Connect to vsftpd over TLS gives 1, got " & r & " / " & f.LastError & " / " & f.ReturnMessage
Check f.GetFile("down.bin", dir & "\vs_down_passive.bin", 1) = 1, "GetFile passive: " & f.LastError
Check f.GetFile("down.bin", dir & "\vs_down_active.bin", 0) = 1, "GetFile active: " & f.LastError
names = f.ListDirectory("", 1)
Check InStr(names, "down.bin") > 0, "ListDirectory names down.bin, got " & names & " / " & f.LastError
Check f.PutFile(dir & "\up.bin", "up/vs_up_passive.bin", 1) = 1, "PutFile passive: " & f.LastError
Check f.PutFile(dir & "\up.bin", "up/vs_up_active.bin", 0) = 1, "PutFile active: " & f.LastError
f.Close

r = f.ExpressGetFile(host, "down.bin", "anonymous", "", port, 1, dir & "\vs_express_down.bin")
Check r = 1, "ExpressGetFile over TLS gives 1, got " & r & " / " & f.LastError
r = f.ExpressPutFile(host, dir & "\up.bin", "up/vs_express_up.bin", "anonymous", "", port, 1)
Check r = 1, "ExpressPutFile over TLS gives 1, got " & r & " / " & f.LastError

Finish "VSFTPD-TLS-VBS-END"
