' A one-shot download from a server that the harness pauses mid-data, with
' Timeout set: the call must give 0 within the limit and LastError must name
' the wait. Arguments: host, port, user, password, timeout in seconds, local
' directory. Runs behind checks.vbs.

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
Finish "TIMEOUT-VBS-END"
