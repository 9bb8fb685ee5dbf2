// A JScript session against a live server. Arguments: host, port, user,
// password, local directory (also the current directory). Remote names
// start with "js_". Prints one line per failed check and, last, the end
// line; exits with the failure count. Runs behind checks.js.

var host = args(0), port = parseInt(args(1), 10), user = args(2), pass = args(3), dir = args(4);
function code(text) { return String(text).substr(0, 3); }

var f = WScript.CreateObject("VelkFTP.Functions");

// Settings are properties; a refused value throws and keeps the old one.
f.Timeout = 20;
check(f.Timeout === 20, "Timeout = 20 reads back, got " + f.Timeout);
var refused = false;
try { f.Security = 7; } catch (e) { refused = true; }
check(refused, "Security = 7 throws");
check(f.Security === 0, "a refused Security keeps 0, got " + f.Security);
check(f.LastError.indexOf("Security") >= 0, "LastError names the refused setting, got " + f.LastError);
// No limit again: the one-shot transfers below take their own finite limits.
f.Timeout = 0;

// Numbers: the port as a JScript number, results as numbers.
var r = f.Connect(host, port, user, pass);
check(r === 1, "Connect gives the number 1, got " + r + " (" + typeof r + ") / " + f.ReturnMessage);
check(typeof f.ReturnMessage === "string", "ReturnMessage is a string");
check(f.GetCurrentDirectory() === "/", "GetCurrentDirectory after logon");
check(f.SetCurrentDirectory("missing") === 0, "SetCurrentDirectory(missing) gives 0");
check(f.LastError.indexOf("550") >= 0, "LastError gives the server's refusal, got " + f.LastError);
check(f.SetCurrentDirectory("sub") === 1, "SetCurrentDirectory(sub) gives 1");
check(f.LastError === "", "LastError is empty after a success, got " + f.LastError);
check(f.GetCurrentDirectory() === "/sub", "now in /sub");
check(f.SetCurrentDirectory("..") === 1, "back up");
var listing = f.ListDirectory("", 1);
check(listing.indexOf("down.bin\r\n") >= 0, "ListDirectory names down.bin, got " + listing);
listing = f.ListDirectory("sub", 0, true);
check(listing.indexOf("file\t7\t") === 0 && listing.indexOf("\tinner.txt\r\n") > 0,
      "a detailed line for sub/inner.txt, got " + listing);
var m = f.ExecuteCommand("NOOP");
check(typeof m === "string" && code(m) === "200", "ExecuteCommand gives the reply text, got " + m);

// Reconnecting with the port as text: the optional integer reads digits.
f.Close();
r = f.Connect(host, String(port), user, pass);
check(r === 1, "Connect with the port as text gives 1, got " + r);

// true and 2.5 are nonzero: passive. 0 is active.
r = f.PutFile(dir + "\\up.bin", "js_up_true.bin", true);
check(r === 1, "PutFile(passive=true) gives 1, got " + r + " / " + f.ReturnMessage);
r = f.PutFile(dir + "\\up.bin", "js_up_zero.bin", 0, "binary");
check(r === 1, "PutFile(passive=0) gives 1, got " + r);
r = f.GetFile("down.bin", dir + "\\down_real.bin", 2.5);
check(r === 1, "GetFile(passive=2.5) gives 1, got " + r);
check(sizeOf(dir + "\\down_real.bin") === 300000, "download has the whole file");

// undefined arrives as an empty value: the local name defaults to the remote one.
r = f.GetFile("down.bin", undefined, 1);
check(r === 1, "GetFile(localfile=undefined) gives 1, got " + r);
check(sizeOf(dir + "\\down.bin") === 300000, "undefined local name: the remote name in the current directory");

// A missing required argument is the dispatcher's error; nothing runs.
var threw = false;
try { f.SetCurrentDirectory(); } catch (e) { threw = true; }
check(threw, "SetCurrentDirectory() throws");
check(f.GetCurrentDirectory() === "/", "connection still usable after the refused call");

r = f.ExpressPutFile(host, dir + "\\up.bin", "js_express.bin", user, pass, port, 1);
check(r === 1, "ExpressPutFile gives 1, got " + r);
r = f.ExpressGetFile(host, "down.bin", user, pass, port, 1, dir + "\\express_down.bin");
check(r === 1, "ExpressGetFile gives 1, got " + r);
check(sizeOf(dir + "\\express_down.bin") === 300000, "one-shot download has the whole file");
r = f.ExpressGetFile(host, "down.bin", user, pass, port + 0.0, true, dir + "\\keep.bin", "binary", 1);
check(r === 0, "ExpressGetFile onto an existing file with failifexists gives 0, got " + r);
check(sizeOf(dir + "\\keep.bin") === 7, "keep.bin unchanged");

// Remote files by name; numbers come back as JScript numbers.
check(f.MakeDirectory("js_dir/x", 1) === 1, "MakeDirectory with parents, got " + f.LastError);
check(f.FileExists("js_dir/x") === 1, "the new directory exists, got " + f.LastError);
var size = f.FileSize("down.bin");
check(size === 300000 && typeof size === "number", "FileSize(down.bin), got " + size + " (" + typeof size + ")");
check(f.FileTime("down.bin").length === 20, "FileTime is YYYY-MM-DDThh:mm:ssZ, got " + f.FileTime("down.bin"));
check(f.SetFileTime("js_express.bin", "2025-12-31T23:59:59Z") === 1, "SetFileTime, got " + f.LastError);
check(f.FileTime("js_express.bin") === "2025-12-31T23:59:59Z", "FileTime reads it back");
check(f.RenameFile("js_dir", "js_dir2") === 1, "RenameFile of a directory, got " + f.LastError);
check(f.RemoveDirectory("js_dir2", true) === 1, "RemoveDirectory recursive, got " + f.LastError);
check(f.FileExists("js_dir2") === 0 && f.LastErrorCode === 0, "gone, and that is no failure: " + f.LastErrorCode);
check(f.DeleteFile("js_none.bin") === 0 && f.LastErrorCode === 10, "DeleteFile of a missing file: class 10, got " +
      f.LastErrorCode);
check(typeof f.ReplyText === "string" && f.ReplyText.substr(0, 3) === "550", "ReplyText holds the refusal: " + f.ReplyText);

f.Close();
f = null;
WScript.Echo("session.js: " + failures + " failed");
finish("SESSION-JS-END");
