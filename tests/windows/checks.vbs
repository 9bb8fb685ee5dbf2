' What every VBScript test here begins with. cscript has no include, so
' run_wine_tests.py puts this file in front of each test script and runs
' the two as one. A test reports each failed check as a FAIL line, and ends
' with Finish: its end line (which the harness looks for, since a script
' that dies prints nothing) and the failure count as its exit status.
Option Explicit

Dim failures : failures = 0
Sub Check(ok, what)
  If Not ok Then
    failures = failures + 1
    WScript.Echo "FAIL: " & what
  End If
End Sub

Sub Finish(endLine)
  WScript.Echo endLine
  WScript.Quit failures
End Sub

Dim args : Set args = WScript.Arguments
Dim fso : Set fso = CreateObject("Scripting.FileSystemObject")
Function SizeOf(path)
  If fso.FileExists(path) Then SizeOf = fso.GetFile(path).Size Else SizeOf = -1
End Function
