// The module registered from a directory whose name the ANSI code page
// cannot hold, all of it done here so that every name stays UTF-16 (a
// command line from Unix would pass through the locale first).
// Arguments: SOURCE_DLL PARENT_DIR SYSTEM_DIR OWN_SYSTEM (win32 or win64).
// Copies SOURCE_DLL into PARENT_DIR\<Cyrillic and Japanese>\, registers it
// with SYSTEM_DIR's regsvr32, checks the class's server and the type
// library's OWN_SYSTEM entry name that path exactly, creates and calls the
// object, unregisters it and checks both entries went. Prints FAIL lines
// and ends with MODPATH-JS-END.
var args = WScript.Arguments;
var source = args(0), parent = args(1), system = args(2), ownSystem = args(3);
var CLSID = "{96F04E16-6B1B-4013-B8EB-22DAD19D7AC5}";
var LIBID = "{755822FC-A0AC-4307-8D64-E3EEDACB5111}";
var serverKey = "HKCR\\CLSID\\" + CLSID + "\\InprocServer32\\";
var libraryKey = "HKCR\\TypeLib\\" + LIBID + "\\1.2\\0\\" + ownSystem + "\\";
var shell = new ActiveXObject("WScript.Shell");
var fso = new ActiveXObject("Scripting.FileSystemObject");
var failures = 0;

// The output is in the OEM code page: other characters as \uXXXX.
function shown(text) {
  return String(text).replace(/[^\x20-\x7e]/g, function (c) {
    return "\\u" + ("000" + c.charCodeAt(0).toString(16)).slice(-4);
  });
}

function check(ok, what) {
  if (!ok) {
    ++failures;
    WScript.Echo("FAIL " + what);
  }
  return ok;
}

// The value's text, or null when the key or value is absent.
function read(key) {
  try {
    return shell.RegRead(key);
  } catch (e) {
    return null;
  }
}

function regsvr32(flags, module) {
  return shell.Run("\"" + system + "\\regsvr32.exe\" " + flags + " \"" + module + "\"", 0, true);
}

var acp = read("HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage\\ACP");
WScript.Echo("ACP " + acp);
// Under UTF-8 as the ANSI code page every name fits and nothing is shown.
check(acp != null && acp != "65001", "the ANSI code page is " + acp);

// "Юлия 日本"
var name = String.fromCharCode(0x42E, 0x43B, 0x438, 0x44F, 0x20, 0x65E5, 0x672C);
var dir = parent + "\\" + name;
var module = dir + "\\VelkFTP.DLL";
if (!fso.FolderExists(dir)) fso.CreateFolder(dir);
fso.CopyFile(source, module, true);
check(fso.FileExists(module), "the copy " + shown(module) + " exists");

var rc = regsvr32("/s", module);
if (check(rc == 0, "regsvr32 " + shown(module) + " exits " + rc)) {
  var server = read(serverKey);
  check(server == module, "InprocServer32 is " + shown(server) + ", expected " + shown(module));
  var library = read(libraryKey);
  check(library == module, "TypeLib " + ownSystem + " is " + shown(library) + ", expected " + shown(module));

  try {
    var f = new ActiveXObject("VelkFTP.Functions");
    check(typeof f.ReturnMessage == "string", "ReturnMessage is a string");
    check(typeof f.GetCurrentDirectory() == "string", "GetCurrentDirectory unconnected gives a string");
    f = null;
    CollectGarbage();
  } catch (e) {
    check(false, "creating and calling the object: error " + (e.number >>> 0).toString(16) + " " + e.description);
  }

  rc = regsvr32("/u /s", module);
  check(rc == 0, "regsvr32 /u exits " + rc);
  check(read(serverKey) == null, "InprocServer32 is still there after /u: " + shown(read(serverKey)));
  check(read(libraryKey) == null, "TypeLib " + ownSystem + " is still there after /u: " + shown(read(libraryKey)));
}
WScript.Echo("MODPATH-JS-END");
WScript.Quit(failures ? 1 : 0);
