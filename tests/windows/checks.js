// What every JScript test run by run_wine_tests.py's run_script begins
// with, put in front of it there (cscript has no include): a failed check
// prints a FAIL line, and finish() prints the end line the harness looks
// for (a script that dies prints nothing) and exits with the failure count.
var failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    WScript.Echo("FAIL: " + what);
  }
}

function finish(endLine) {
  WScript.Echo(endLine);
  WScript.Quit(failures);
}

var args = WScript.Arguments;
var fso = new ActiveXObject("Scripting.FileSystemObject");
function sizeOf(path) { return fso.FileExists(path) ? fso.GetFile(path).Size : -1; }

// A batch's BatchResults lines by name: [result, reason, bytes].
function batchLines(ftp) {
  var byName = {}, all = ftp.BatchResults.split("\r\n");
  for (var i = 0; i < all.length; i++) {
    var parts = all[i].split("\t");
    if (parts.length === 4) byName[parts[0]] = parts.slice(1);
  }
  return byName;
}
