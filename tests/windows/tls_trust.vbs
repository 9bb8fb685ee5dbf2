' One TLS connection with the given settings, against a scripted server, and
' what must come of it. Arguments: host, port, Security, TrustedCertificate
' ("-" for none), expected Connect result (0 or 1), text LastError must hold
' when it is 0, the LastErrorCode of the failure ("-" for none), then
' optionally a command and a text its reply must hold, and a file to
' download that must fail with a text LastError holds. Runs behind
' checks.vbs.

Dim f, r, pin, before
Set f = CreateObject("VelkFTP.Functions")
f.Security = CLng(args(2))
pin = args(3)
If pin <> "-" Then f.TrustedCertificate = pin

' A pin that is no fingerprint is refused where it is set; the one set
' before stays.
before = f.TrustedCertificate
On Error Resume Next
f.TrustedCertificate = "AB:CD"
Check Err.Number <> 0, "a malformed pin is refused when set"
On Error GoTo 0
Check f.TrustedCertificate = before, "the pin set before stays, got " & f.TrustedCertificate
Check InStr(f.LastError, "TrustedCertificate refused") > 0, "LastError says why, got " & f.LastError

r = f.Connect(args(0), CLng(args(1)), "u", "p")
Check r = CLng(args(4)), "Connect gives " & args(4) & ", got " & r & " / " & f.LastError
Sub CheckCode()
  If args(6) <> "-" Then Check f.LastErrorCode = CLng(args(6)), "LastErrorCode " & args(6) & ", got " & f.LastErrorCode
End Sub
If r = 0 Then
  Check InStr(f.LastError, args(5)) > 0, "LastError holds '" & args(5) & "', got " & f.LastError
  CheckCode
End If
If r = 1 And args.Count > 7 Then
  Dim reply : reply = f.ExecuteCommand(args(7))
  Check InStr(reply, args(8)) > 0, args(7) & " is answered with '" & args(8) & "', got " & reply
End If
If r = 1 And args.Count > 9 Then
  Dim got : got = f.GetFile(args(9), "never.bin", 1)
  Check got = 0, "GetFile " & args(9) & " fails, got " & got
  Check InStr(f.LastError, args(10)) > 0, "LastError holds '" & args(10) & "', got " & f.LastError
  CheckCode
  Check Left(f.ExecuteCommand("NOOP"), 3) = "200", "the session stays in step"
End If
If r = 1 Then f.Close

Finish "TLS-TRUST-VBS-END"
