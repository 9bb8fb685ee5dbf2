' A VBScript session against a live server. Arguments: host, port, what
' answers on port 21 (1 the test server, 0 nothing, - unknown: not checked),
' user, password, local directory (also the current directory). Remote names
' start with "vbs_". Runs behind checks.vbs.

Dim host, port, on21, user, pass, dir
host = args(0) : port = CLng(args(1)) : on21 = args(2)
user = args(3) : pass = args(4) : dir = args(5)

Function Code(text)
  Code = Left(text, 3)
End Function

Dim f, r, d, m, before
Set f = CreateObject("VelkFTP.Functions")
Check TypeName(f) = "IFunctions3", "CreateObject gives the IFunctions3 object, got " & TypeName(f)

' Settings are properties: read, assigned, refused when out of range.
Check f.Timeout = 0, "a new object has no time limit, got " & f.Timeout
Check f.LastError = "", "a new object has nothing to explain, got " & f.LastError
f.Timeout = 30
Check f.Timeout = 30, "Timeout = 30 reads back, got " & f.Timeout
On Error Resume Next
f.Timeout = -1
Check Err.Number <> 0, "Timeout = -1 is refused"
Err.Clear
On Error GoTo 0
Check f.Timeout = 30, "a refused Timeout keeps the old one, got " & f.Timeout
Check InStr(f.LastError, "Timeout") > 0, "LastError names the refused setting, got " & f.LastError
' Back to no limit: the one-shot transfers below then take their own
' finite limits, as they do by default.
f.Timeout = 0

' Only a host: port 21, anonymous logon, binary.
' (When something else holds port 21 the call is left out: it might wait
' for a greeting that never comes.)
If on21 <> "-" Then r = f.Connect(host)
If on21 = "1" Then
  Check r = 1, "Connect(host) on port 21 gives 1, got " & r
  Check TypeName(r) = "Long", "Connect's result is a Long, got " & TypeName(r)
  Check Code(f.ReturnMessage) = "200", "after Connect the TYPE I reply, got " & f.ReturnMessage
  d = f.GetCurrentDirectory
  Check d = "/", "anonymous GetCurrentDirectory is /, got " & d
  Check TypeName(d) = "String", "GetCurrentDirectory gives a String"
  f.Close
ElseIf on21 = "0" Then
  Check r = 0, "Connect(host) with nothing on port 21 gives 0, got " & r
End If

' By-reference variables: the port, the names, the passive flag.
Dim portVar, dirVar, remoteVar, localVar, passiveVar
portVar = port
' The exchange from here on goes to a log, the password masked.
Dim logPath : logPath = dir & "\session.log"
f.LogFile = logPath
Check f.LogFile = logPath, "LogFile reads back, got " & f.LogFile
r = f.Connect(host, portVar, user, pass)
Check r = 1, "Connect with user and password gives 1, got " & r & " / " & f.ReturnMessage
Check f.GetCurrentDirectory = "/", "GetCurrentDirectory after logon"
Check f.ReturnMessage = "/", "after GetCurrentDirectory ReturnMessage is the directory, got " & f.ReturnMessage

dirVar = "sub"
r = f.SetCurrentDirectory(dirVar)
Check r = 1, "SetCurrentDirectory(sub) gives 1"
Check Code(f.ReturnMessage) = "250", "CWD reply kept, got " & f.ReturnMessage
Check f.GetCurrentDirectory = "/sub", "now in /sub"
r = f.SetCurrentDirectory("missing")
Check r = 0, "SetCurrentDirectory(missing) gives 0"
Check Code(f.ReturnMessage) = "550", "CWD refusal kept, got " & f.ReturnMessage
Check InStr(f.LastError, "550") > 0, "LastError gives the server's refusal, got " & f.LastError
Check f.SetCurrentDirectory("/") = 1, "back to /"
Check f.LastError = "", "LastError is empty after a success, got " & f.LastError

' Listings: names of the current directory, details of another, passive.
Dim listing
listing = f.ListDirectory()
Check InStr(listing, "down.bin" & vbCrLf) > 0, "ListDirectory names down.bin, got " & listing
Check InStr(listing, "sub" & vbCrLf) > 0, "ListDirectory names sub, got " & listing
listing = f.ListDirectory("sub", 1, 1)
Check Left(listing, 7) = "file" & Chr(9) & "7" & Chr(9), "a detailed line gives type and size, got " & listing & " / " & f.LastError
Check Right(listing, 12) = Chr(9) & "inner.txt" & vbCrLf, "and the name last, got " & listing
listing = f.ListDirectory("missing", 1)
Check listing = "", "a missing directory lists nothing, got " & listing
Check f.LastError <> "", "and LastError says why"

m = f.ExecuteCommand("NOOP")
Check Code(m) = "200", "ExecuteCommand(NOOP) gives the reply, got " & m
Check m = f.ReturnMessage, "ReturnMessage is the same reply"
m = f.ExecuteCommand("MKD vbs_made")
Check Code(m) = "257", "ExecuteCommand(MKD) gives 257, got " & m

' Uploads: passive, the middle argument skipped (active), all defaults.
r = f.PutFile(dir & "\up.bin", "vbs_up_passive.bin", 1)
Check r = 1, "PutFile passive gives 1, got " & r & " / " & f.ReturnMessage
Check Code(f.ReturnMessage) = "226", "upload's closing reply, got " & f.ReturnMessage
r = f.PutFile(dir & "\up.bin", "vbs_up_skipped.bin", , "binary")
Check r = 1, "PutFile with a skipped passive gives 1, got " & r & " / " & f.ReturnMessage
r = f.PutFile(dir & "\up.bin", "vbs_up_active.bin")
Check r = 1, "PutFile active gives 1, got " & r & " / " & f.ReturnMessage

' Downloads: variables, a skipped local name, active, text.
remoteVar = "down.bin" : localVar = dir & "\down_passive.bin" : passiveVar = 1
r = f.GetFile(remoteVar, localVar, passiveVar)
Check r = 1, "GetFile passive gives 1, got " & r & " / " & f.ReturnMessage
Check SizeOf(localVar) = 300000, "passive download has the whole file"
r = f.GetFile("down.bin", , 1)
Check r = 1, "GetFile with a skipped local name gives 1"
Check SizeOf(dir & "\down.bin") = 300000, "skipped local name: the remote name in the current directory"
r = f.GetFile("down.bin", dir & "\down_active.bin")
Check r = 1, "GetFile active gives 1, got " & r & " / " & f.ReturnMessage
r = f.GetFile("text.txt", dir & "\text_get.txt", 1, "TEXT")
Check r = 1, "GetFile text gives 1"

' A refused download leaves the existing file alone.
r = f.GetFile("missing.bin", dir & "\keep.bin", 1)
Check r = 0, "GetFile of a missing file gives 0"
Check InStr(f.LastError, "550") > 0, "LastError gives the RETR refusal, got " & f.LastError
Check Code(f.ReturnMessage) = "550", "RETR refusal kept, got " & f.ReturnMessage
Check SizeOf(dir & "\keep.bin") = 7, "refused download keeps the local file"

' Argument-count and read-only property errors come from the dispatcher.
On Error Resume Next
r = f.Connect()
Check Err.Number = 450, "Connect() is a parameter-count error, got " & Err.Number
Err.Clear
f.ReturnMessage = "x"
Check Err.Number = 438, "ReturnMessage cannot be assigned, got " & Err.Number
Err.Clear
On Error GoTo 0

' One-shot transfers leave ReturnMessage alone.
before = f.ReturnMessage
r = f.ExpressPutFile(host, dir & "\up.bin", "vbs_express_active.bin", user, pass, portVar)
Check r = 1, "ExpressPutFile active gives 1, got " & r
r = f.ExpressPutFile(host, dir & "\up.bin", "vbs_express_passive.bin", user, pass, portVar, 1)
Check r = 1, "ExpressPutFile passive gives 1, got " & r
r = f.ExpressPutFile(host, dir & "\text.txt", "vbs_express_text.txt", user, pass, portVar, 1, "ascii")
Check r = 1, "ExpressPutFile ascii gives 1, got " & r
r = f.ExpressPutFile(host, dir & "\up.bin", "vbs_express_denied.bin", user, "wrong", portVar, 1)
Check r = 0, "ExpressPutFile with a wrong password gives 0, got " & r
r = f.ExpressGetFile(host, "down.bin", user, pass, portVar, 1, dir & "\express_down.bin")
Check r = 1, "ExpressGetFile gives 1, got " & r
Check SizeOf(dir & "\express_down.bin") = 300000, "one-shot download has the whole file"
r = f.ExpressGetFile(host, "down.bin", user, pass, portVar, 0, dir & "\express_active.bin")
Check r = 1, "ExpressGetFile active gives 1, got " & r
r = f.ExpressGetFile(host, "down.bin", user, pass, portVar, 1, dir & "\keep.bin", "binary", 1)
Check r = 0, "ExpressGetFile onto an existing file with failifexists gives 0, got " & r
r = f.ExpressGetFile(host, "missing.bin", user, pass, portVar, 1, dir & "\keep.bin")
Check r = 0, "ExpressGetFile of a missing file gives 0, got " & r
Check SizeOf(dir & "\keep.bin") = 7, "failed one-shot downloads keep the local file"
r = f.ExpressGetFile(host, "down.bin", user, pass, portVar, 1)
Check r = 1, "ExpressGetFile without a local name gives 1, got " & r
Check SizeOf("c:\down.bin") = 300000, "without a local name the file lands in c:\"
Check f.ReturnMessage = before, "one-shot transfers leave ReturnMessage as it was"

' Remote files by name, and the failure classes a script branches on.
Check f.DeleteFile("") = 0, "DeleteFile of no name gives 0"
Check f.LastErrorCode = 2, "an empty path is refused: class 2, got " & f.LastErrorCode
Check f.MakeDirectory("vbs_dir/a/b", True) = 1, "MakeDirectory with parents, got " & f.LastError
Check f.LastErrorCode = 0, "no failure after a success, got " & f.LastErrorCode
Check f.FileExists("vbs_dir/a/b") = 1, "the new directory exists, got " & f.LastError
Check f.FileExists("vbs_none.bin") = 0, "a missing file does not exist"
Check f.LastError = "" And f.LastErrorCode = 0, "absent is an answer, not a failure, got " & f.LastError
Check f.PutFile(dir & "\up.bin", "vbs_dir/a/b/f.bin", 1) = 1, "an upload into the new directory"
Dim size : size = f.FileSize("down.bin")
Check size = 300000, "FileSize(down.bin), got " & size
Check TypeName(size) = "Double", "FileSize gives a Double, got " & TypeName(size)
Check f.FileSize("missing.bin") = -1, "FileSize of a missing file gives -1"
Check f.LastErrorCode = 10, "the server's 550: class 10, got " & f.LastErrorCode
Check f.SetFileTime("vbs_dir/a/b/f.bin", "2024-02-29T23:59:58Z") = 1, "SetFileTime, got " & f.LastError
Check f.FileTime("vbs_dir/a/b/f.bin") = "2024-02-29T23:59:58Z", "FileTime reads it back, got " & f.FileTime("vbs_dir/a/b/f.bin")
Check f.RenameFile("vbs_dir/a/b/f.bin", "vbs_moved.bin") = 1, "RenameFile, got " & f.LastError
Check f.RemoveDirectory("vbs_dir") = 0, "RemoveDirectory of a directory that is not empty gives 0"
Check f.LastErrorCode = 10, "and class 10, got " & f.LastErrorCode
Check Left(f.ReplyText, 3) = "550", "ReplyText holds the refusal, got " & f.ReplyText
Check f.RemoveDirectory("vbs_dir", True) = 1, "RemoveDirectory recursive, got " & f.LastError
Check f.FileExists("vbs_dir") = 0, "the tree is gone"
Check f.PutFile(dir & "\up.bin", "vbs_doomed.bin", 1) = 1, "an upload to delete"
Check f.DeleteFile("vbs_doomed.bin") = 1, "DeleteFile, got " & f.LastError
Check f.DeleteFile("vbs_doomed.bin") = 0, "DeleteFile again gives 0"
Check f.LastErrorCode = 10, "and class 10, got " & f.LastErrorCode

' Transfers that lose nothing: checked, times carried, a part continued.
f.Resume = True : f.Verify = 1 : f.PreserveTime = 1
Check f.Resume = 1 And f.Verify = 1 And f.PreserveTime = 1, "the settings read back"
r = f.GetFile("down.bin", dir & "\safe_down.bin", 1)
Check r = 1, "a verified download gives 1, got " & r & " / " & f.LastError
Check SizeOf(dir & "\safe_down.bin") = 300000, "and has the whole file"
Check Not fso.FileExists(dir & "\safe_down.bin.velkftp-part"), "and leaves no part"
r = f.PutFile(dir & "\up.bin", "vbs_safe_up.bin", 1)
Check r = 1, "a verified upload gives 1, got " & r & " / " & f.LastError
r = f.ExpressGetFile(host, "down.bin", user, pass, portVar, 1, dir & "\safe_express.bin")
Check r = 1, "a verified one-shot download gives 1, got " & r & " / " & f.LastError
r = f.GetFile("missing.bin", dir & "\keep.bin", 1)
Check r = 0 And f.LastErrorCode = 10, "a missing file: class 10, got " & f.LastErrorCode
Check SizeOf(dir & "\keep.bin") = 7, "and the local file stays"
f.Retries = 2 : f.RetryPause = 0
Check f.Retries = 2 And f.RetryPause = 0, "Retries and RetryPause read back"
On Error Resume Next
f.Retries = -1
Check Err.Number <> 0, "Retries = -1 is refused"
Err.Clear
On Error GoTo 0
f.Resume = 0 : f.Verify = 0 : f.PreserveTime = 0 : f.Retries = 0

f.Close
Check f.FileExists("vbs_moved.bin") = 0 And f.LastErrorCode = 6, "after Close: cannot tell, class 6, got " & f.LastErrorCode
f.LogFile = ""
Dim logText : logText = fso.OpenTextFile(logPath, 1).ReadAll
Check InStr(logText, "> USER " & user) > 0, "the log holds the logon, got " & Left(logText, 200)
Check InStr(logText, "> PASS ****") > 0, "the log masks the password"
Check InStr(logText, pass) = 0, "the password is nowhere in the log"
Check InStr(logText, "< 226") > 0, "the log holds the transfers' closing replies"
Set f = Nothing
WScript.Echo "session.vbs: " & failures & " failed"
Finish "SESSION-VBS-END"
