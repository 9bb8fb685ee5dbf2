' A session through the installed component: connect, upload, list,
' download, close. Arguments: host port user password localdir. Prints
' FAIL lines for what went wrong, the host's processor architecture, and
' PKG-SESSION-END last; exits 1 on any failure.
Option Explicit
Dim args, ftp, failed, listing, local
Set args = WScript.Arguments
failed = False
local = args(4)

Sub Check(ok, what)
  If Not ok Then
    WScript.Echo "FAIL " & what & ": " & ftp.LastError & " / " & ftp.ReturnMessage
    failed = True
  End If
End Sub

Set ftp = CreateObject("VelkFTP.Functions")
ftp.Timeout = 30
Check ftp.Connect(args(0), CLng(args(1)), args(2), args(3)) = 1, "Connect"
Check ftp.PutFile(local & "\up.bin", "up.bin", 1) = 1, "PutFile"
listing = ftp.ListDirectory("", 1)
Check InStr(listing, "up.bin") > 0, "ListDirectory shows up.bin"
Check ftp.GetFile("up.bin", local & "\down.bin", 1) = 1, "GetFile"
ftp.Close
WScript.Echo "ARCH " & CreateObject("WScript.Shell").Environment("PROCESS")("PROCESSOR_ARCHITECTURE")
WScript.Echo "PKG-SESSION-END"
If failed Then WScript.Quit 1
