// Whether this script host finds the component, as probe.vbs: prints
// "PROBE n arch", n the low word of the error number of creating the object
// and reading a property (0 when both worked; 429 from 800A01AD, "cannot
// create object"), arch the host's processor architecture.
var number = 0;
try {
  var f = new ActiveXObject("VelkFTP.Functions");
  var text = f.ReturnMessage;
} catch (e) {
  number = e.number & 0xFFFF;
}
var shell = new ActiveXObject("WScript.Shell");
WScript.Echo("PROBE " + number + " " + shell.Environment("PROCESS")("PROCESSOR_ARCHITECTURE"));
