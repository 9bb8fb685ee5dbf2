' An upload over TLS to a server that refuses it on the control connection
' while it keeps the data connection open and never reads it: PutFile must
' end with 0 and the server's reply, and the session stay in step.
' Arguments: host, port, the certificate's SHA-256 fingerprint, the local
' file to send. Runs behind checks.vbs.

Dim f, r
Set f = CreateObject("VelkFTP.Functions")
f.Security = 1
f.TrustedCertificate = args(2)
r = f.Connect(args(0), CLng(args(1)), "u", "p")
Check r = 1, "Connect over TLS gives 1, got " & r & " / " & f.LastError
r = f.PutFile(args(3), "refused", 1)
Check r = 0, "the refused upload gives 0, got " & r
Check Left(f.ReturnMessage, 3) = "552", "the refusal is the last reply, got " & f.ReturnMessage
r = f.ExecuteCommand("NOOP")
Check Left(r, 3) = "200", "the next command is answered in step, got " & r
f.Close

Finish "TLS-REFUSED-VBS-END"
