' A short session, shown step by step. Arguments: host, port, user,
' password, local directory.
Option Explicit
Dim args : Set args = WScript.Arguments
Dim host, port, user, pass, dir
host = args(0) : port = CLng(args(1)) : user = args(2) : pass = args(3) : dir = args(4)

Dim f : Set f = CreateObject("VelkFTP.Functions")
WScript.Echo "Connect(""" & host & """, " & port & ", """ & user & """, ...) = " & f.Connect(host, port, user, pass)
WScript.Echo "  ReturnMessage: " & f.ReturnMessage
WScript.Echo "GetCurrentDirectory = " & f.GetCurrentDirectory
WScript.Echo "SetCurrentDirectory(""pub"") = " & f.SetCurrentDirectory("pub")
WScript.Echo "GetCurrentDirectory = " & f.GetCurrentDirectory
WScript.Echo "ExecuteCommand(""SYST"") = " & f.ExecuteCommand("SYST")
WScript.Echo "GetFile(""readme.txt"", ..., passive) = " & f.GetFile("readme.txt", dir & "\readme.txt", 1)
WScript.Echo "  ReturnMessage: " & f.ReturnMessage
Dim fso : Set fso = CreateObject("Scripting.FileSystemObject")
WScript.Echo "  readme.txt says: " & fso.OpenTextFile(dir & "\readme.txt").ReadLine
WScript.Echo "PutFile(""upload.bin"", ""copy.bin"") (active) = " & f.PutFile(dir & "\upload.bin", "copy.bin")
WScript.Echo "  ReturnMessage: " & f.ReturnMessage
WScript.Echo "ExecuteCommand(""SIZE copy.bin"") = " & f.ExecuteCommand("SIZE copy.bin")
f.Close
WScript.Echo "Close"
WScript.Echo "ExpressGetFile(host, ""pub/readme.txt"", ...) = " & _
  f.ExpressGetFile(host, "pub/readme.txt", user, pass, port, 1, dir & "\express.txt")
WScript.Echo "  express.txt is " & fso.GetFile(dir & "\express.txt").Size & " bytes"
WScript.Echo "DEMO-END"
