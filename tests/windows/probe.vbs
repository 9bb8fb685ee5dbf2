' Whether this script host finds the component: prints "PROBE n arch", n
' the error number of creating the object and reading a property through
' the type library (0 when both worked, 429 when the host cannot create
' it), arch the host's processor architecture (x86 or AMD64).
On Error Resume Next
Dim f, text, number
Set f = CreateObject("VelkFTP.Functions")
number = Err.Number
If number = 0 Then
  text = f.ReturnMessage
  number = Err.Number
End If
On Error GoTo 0
WScript.Echo "PROBE " & number & " " & CreateObject("WScript.Shell").Environment("PROCESS")("PROCESSOR_ARCHITECTURE")
