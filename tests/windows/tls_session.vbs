' A VBScript session over TLS against a server that requires it on control
' and data connections and whose certificate no root vouches for. Arguments:
' host, port, user, password, the certificate's SHA-256 fingerprint, local
' directory (also the current directory). Runs behind checks.vbs.

Dim host, port, user, pass, pin, dir
host = args(0) : port = CLng(args(1)) : user = args(2) : pass = args(3) : pin = args(4) : dir = args(5)

Dim f, r
Set f = CreateObject("VelkFTP.Functions")
Check f.Security = 0, "a new object asks for no TLS, got " & f.Security
f.Security = 1
Check f.Security = 1, "Security = 1 reads back, got " & f.Security

' Not pinned, not trusted: refused, and LastError names the certificate.
r = f.Connect(host, port, user, pass)
Check r = 0, "an untrusted certificate fails Connect, got " & r
Check InStr(f.LastError, pin) > 0, "LastError gives the fingerprint, got " & f.LastError

' Pinned in lower case without colons, as a user may paste it.
f.TrustedCertificate = LCase(Replace(pin, ":", ""))
' With a time limit every TLS send and receive is a bounded one.
f.Timeout = 30
r = f.Connect(host, port, user, pass)
Check r = 1, "Connect with the pinned certificate gives 1, got " & r & " / " & f.LastError & " / " & f.ReturnMessage
Check f.GetCurrentDirectory = "/", "GetCurrentDirectory over TLS"
Check f.PutFile(dir & "\up.bin", "tls_up_passive.bin", 1) = 1, "PutFile passive over TLS: " & f.LastError
Check f.PutFile(dir & "\up.bin", "tls_up_active.bin", 0) = 1, "PutFile active over TLS: " & f.LastError
Check f.GetFile("down.bin", dir & "\tls_down_passive.bin", 1) = 1, "GetFile passive over TLS: " & f.LastError
Check f.GetFile("down.bin", dir & "\tls_down_active.bin", 0) = 1, "GetFile active over TLS: " & f.LastError
f.Close

' The one-shot operations with the same settings.
r = f.ExpressPutFile(host, dir & "\up.bin", "tls_express_up.bin", user, pass, port, 1)
Check r = 1, "ExpressPutFile over TLS gives 1, got " & r & " / " & f.LastError
r = f.ExpressGetFile(host, "down.bin", user, pass, port, 1, dir & "\tls_express_down.bin")
Check r = 1, "ExpressGetFile over TLS gives 1, got " & r & " / " & f.LastError

Finish "TLS-SESSION-VBS-END"
