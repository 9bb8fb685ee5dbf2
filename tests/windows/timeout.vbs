' A one-shot download from a server that the harness pauses mid-data, with
' Timeout set: the call must give 0 within the limit and LastError must
' name the wait. Arguments: host, port, user, password, timeout in
' seconds, local directory. Prints one line per failed check and, last, the
' end line; exits with the failure count.
Option Explicit

Dim failures : failures = 0
Sub Check(ok, what)
  If Not ok Then
    failures = failures + 1
    WScript.Echo "FAIL: " & what
  End If
End Sub

Dim args : Set args = WScript.Arguments
Dim host, port, user, pass, limit, dir
host = args(0) : port = CLng(args(1)) : user = args(2) : pass = args(3) : limit = CLng(args(4)) : dir = args(5)

Dim f, r
Set f = CreateObject("VelkFTP.Functions")
f.Timeout = limit
Check f.Timeout = limit, "Timeout reads back, got " & f.Timeout
r = f.ExpressGetFile(host, "stall.bin", user, pass, port, 1, dir & "\stalled.bin")
Check r = 0, "a download from a paused server gives 0, got " & r
Check InStr(f.LastError, "timed out after " & limit & " s waiting for data of RETR") > 0, _
      "LastError names the wait, got " & f.LastError
WScript.Echo "LASTERROR " & f.LastError
WScript.Echo "TIMEOUT-VBS-END"
WScript.Quit failures
