' Servers that keep the client waiting piece by piece, each piece within the
' time limit: a TLS handshake one byte every 0.1 s (a session and a one-shot
' download) and a data connection that stays open after the close alerts (a
' download, and an upload read to its end). Each call must give 0 within
' Timeout plus a margin, with LastError naming the wait. Arguments: host,
' port of the slow handshake (implicit TLS), port of the held data
' connection (explicit TLS), the certificate's fingerprint, timeout in
' seconds, margin in seconds, local directory. Runs behind checks.vbs.

Dim host, slowPort, heldPort, pin, limit, margin, dir
host = args(0) : slowPort = CLng(args(1)) : heldPort = CLng(args(2)) : pin = args(3)
limit = CLng(args(4)) : margin = CLng(args(5)) : dir = args(6)

Dim f, r, started, took
Set f = CreateObject("VelkFTP.Functions")
f.TrustedCertificate = pin
f.Timeout = limit

Sub Bounded(what, expected)
  took = Timer - started
  If took < 0 Then took = took + 86400
  Check r = 0, what & " gives 0, got " & r
  Check took < limit + margin, what & " ends within " & limit & " s and a margin, took " & took & " s"
  Check InStr(f.LastError, expected) > 0, what & ": LastError names the wait, got " & f.LastError
End Sub

f.Security = 2
started = Timer
r = f.Connect(host, slowPort, "u", "p")
Bounded "Connect with a slow handshake", "timed out after " & limit & " s in the TLS handshake"

started = Timer
r = f.ExpressGetFile(host, "f", "u", "p", slowPort, 1, dir & "\never.bin")
Bounded "ExpressGetFile with a slow handshake", "timed out after " & limit & " s in the TLS handshake"

f.Security = 1
r = f.Connect(host, heldPort, "u", "p")
Check r = 1, "Connect to the held-open server gives 1, got " & r & " / " & f.LastError
started = Timer
r = f.GetFile("f", dir & "\held.bin", 1)
Bounded "GetFile with the data connection held after the close alerts", _
        "timed out after " & limit & " s waiting for the server to end the data connection of RETR"

r = f.Connect(host, heldPort, "u", "p")
Check r = 1, "Connect again to the held-open server gives 1, got " & r & " / " & f.LastError
started = Timer
r = f.PutFile(dir & "\up.bin", "f", 1)
Bounded "PutFile read to its close alert, then neither reply nor end", _
        "timed out after " & limit & " s waiting for the reply to STOR"

Finish "HOSTILE-VBS-END"
