' PutFiles, GetFiles and Synchronize over two connections against a live
' server: each batch's result, BatchCount, BatchFailures and its
' BatchResults line per file with the bytes moved (the harness then
' compares what reached each side byte for byte). Arguments: host, port,
' user, password, local directory holding out\ (a.csv, "b c.csv", d.csv,
' notes.txt), site\ (index.html, img\logo.bin) and blocked\y.dat, a
' directory where a download wants a file; the server holds /pub (x.dat,
' y.dat, readme.txt, deep/z.dat), /site/stale.bin and /move (m1.dat,
' m2.dat, a directory sub); moveout\ holds u1.txt, u2.txt and keep.csv.
' Runs behind checks.vbs.

Dim host, port, user, pass, dir
host = args(0) : port = CLng(args(1)) : user = args(2) : pass = args(3) : dir = args(4)

Dim f, r
Set f = CreateObject("VelkFTP.Functions")
Check f.Connections = 1, "one connection by default, got " & f.Connections
r = f.Connect(host, port, user, pass)
Check r = 1, "Connect gives 1, got " & r & " / " & f.LastError
f.Connections = 2
Check f.Connections = 2, "Connections = 2 reads back, got " & f.Connections

' The BatchResults line of one file, split in its four fields; an empty
' array when the batch has no line for it.
Function Fields(name)
  Dim line
  Fields = Array()
  For Each line In Split(f.BatchResults, vbCrLf)
    If Left(line, Len(name) + 1) = name & vbTab Then Fields = Split(line, vbTab)
  Next
End Function

Sub Batch(what, result, count, failed)
  Check r = result, what & " gives " & result & ", got " & r & " / " & f.LastError
  Check f.BatchCount = count, what & ": BatchCount " & count & ", got " & f.BatchCount & " / " & f.BatchResults
  Check f.BatchFailures = failed, what & ": BatchFailures " & failed & ", got " & f.BatchFailures
End Sub

' A line saying the file moved, with as many bytes as the local copy has.
Sub Moved(what, name, localPath)
  Dim parts : parts = Fields(name)
  If UBound(parts) <> 3 Then
    Check False, what & ": a line for " & name & ", got " & f.BatchResults
  Else
    Check parts(1) = "done" And parts(2) = "", what & ": " & name & " done, got " & Join3(parts)
    Check CDbl(parts(3)) = SizeOf(localPath), what & ": " & name & " " & SizeOf(localPath) & " bytes, got " & parts(3)
  End If
End Sub

' This VBScript has no Join.
Function Join3(parts)
  Join3 = parts(0) & "|" & parts(1) & "|" & parts(2) & "|" & parts(3)
End Function

r = f.PutFiles(dir & "\out\*.csv", "/in", False, 1)
Batch "PutFiles *.csv", 1, 3, 0
Moved "PutFiles", "a.csv", dir & "\out\a.csv"
Moved "PutFiles", "b c.csv", dir & "\out\b c.csv"
Moved "PutFiles", "d.csv", dir & "\out\d.csv"
Check UBound(Fields("notes.txt")) = -1, "PutFiles *.csv leaves notes.txt, got " & f.BatchResults

r = f.GetFiles("/pub/*.dat", dir & "\got", False, 1)
Batch "GetFiles *.dat", 1, 2, 0
Moved "GetFiles", "x.dat", dir & "\got\x.dat"
Moved "GetFiles", "y.dat", dir & "\got\y.dat"

r = f.GetFiles("/pub/*", dir & "\tree", True, 1)
Batch "GetFiles of a tree", 1, 4, 0
Moved "GetFiles of a tree", "deep/z.dat", dir & "\tree\deep\z.dat"
Moved "GetFiles of a tree", "readme.txt", dir & "\tree\readme.txt"

' One file cannot land (a directory holds its name): the other still moves.
r = f.GetFiles("/pub/*.dat", dir & "\blocked", False, 1)
Batch "GetFiles onto a directory's name", 0, 1, 1
Moved "GetFiles onto a directory's name", "x.dat", dir & "\blocked\x.dat"
Dim parts : parts = Fields("y.dat")
Check UBound(parts) = 3, "a line for the file that failed, got " & f.BatchResults
If UBound(parts) = 3 Then Check parts(1) = "failed" And parts(2) <> "", "y.dat failed with a reason, got " & Join3(parts)
Check InStr(f.LastError, "y.dat") > 0, "LastError names the file that failed, got " & f.LastError
Check f.LastErrorCode = 3, "a local file's failure: class 3, got " & f.LastErrorCode
Check fso.FolderExists(dir & "\blocked\y.dat"), "the directory in the way stays"

r = f.Synchronize(dir & "\mirror", "/pub", "download", False, 3, 1)
Batch "Synchronize download", 1, 4, 0
Moved "Synchronize download", "deep/z.dat", dir & "\mirror\deep\z.dat"
r = f.Synchronize(dir & "\mirror", "/pub", "download", False, 3, 1)
Batch "Synchronize download again", 1, 0, 0
Check f.BatchResults = "", "an unchanged tree gets no line, got " & f.BatchResults

r = f.Synchronize(dir & "\site", "/site", "upload", True, 3, 1)
Batch "Synchronize upload with deleteextra", 1, 3, 0
Moved "Synchronize upload", "img/logo.bin", dir & "\site\img\logo.bin"
parts = Fields("stale.bin")
Check UBound(parts) = 3, "a line for the extra file, got " & f.BatchResults
If UBound(parts) = 3 Then Check parts(1) = "deleted", "stale.bin deleted, got " & Join3(parts)
r = f.Synchronize(dir & "\site", "/site", "upload", True, 3, 1)
Batch "Synchronize upload again", 1, 0, 0

' Moving: each source goes once its copy is whole; the harness checks both
' sides (the server's /move emptied of its files, moveout\ of the .txt).
r = f.GetFilesAndRemove("/move/*", dir & "\moved", False, 1)
Batch "GetFilesAndRemove", 1, 2, 0
Moved "GetFilesAndRemove", "m1.dat", dir & "\moved\m1.dat"
Moved "GetFilesAndRemove", "m2.dat", dir & "\moved\m2.dat"
r = f.PutFilesAndRemove(dir & "\moveout\*.txt", "/movein", False, 1)
Batch "PutFilesAndRemove", 1, 2, 0
parts = Fields("u1.txt")
Check UBound(parts) = 3, "a line for u1.txt, got " & f.BatchResults
If UBound(parts) = 3 Then Check parts(1) = "done", "u1.txt done, got " & Join3(parts)
Check Not fso.FileExists(dir & "\moveout\u1.txt"), "PutFilesAndRemove removes the local u1.txt"
Check fso.FileExists(dir & "\moveout\keep.csv"), "PutFilesAndRemove leaves what it did not match"

f.Connections = 1
Check f.ExecuteCommand("NOOP") <> "", "the session answers after the batches"
f.Close
Finish "BATCH-VBS-END"
