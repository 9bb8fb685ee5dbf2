// Batches of files named beyond ASCII, and names a server lists that this
// system would read as something else (JScript: the names are built here,
// in UTF-16, as no command line would carry them). Arguments: host, port,
// user, password, local directory, mode:
//   utf8: a server that reads names as UTF-8; the local directory holds
//     names\ (cafe with an acute e, and a Japanese name beyond the ANSI code
//     page); the server /odd with good.txt and names Windows cannot hold
//     (device names, trailing dots and blanks, streams, <>"|?*).
//   raw: a server keeping names as bytes and announcing no UTF8, /raw
//     holding the cafe in the ANSI code page's bytes; the local directory
//     names\ as above.
// Runs behind checks.js.

var host = args(0), port = parseInt(args(1), 10), user = args(2), pass = args(3), dir = args(4), mode = args(5);
var f = new ActiveXObject("VelkFTP.Functions");
var r = f.Connect(host, port, user, pass);
check(r === 1, "Connect gives 1, got " + r + " / " + f.LastError);

// The output is in the OEM code page: other characters as \uXXXX.
function shown(text) {
  return String(text).replace(/[^\x20-\x7e]/g, function (c) {
    return "\\u" + ("000" + c.charCodeAt(0).toString(16)).slice(-4);
  });
}

function batch(what, result, count, failed) {
  check(r === result, what + " gives " + result + ", got " + r + " / " + shown(f.LastError));
  check(f.BatchCount === count, what + ": BatchCount " + count + ", got " + f.BatchCount + " / " + shown(f.BatchResults));
  check(f.BatchFailures === failed, what + ": BatchFailures " + failed + ", got " + f.BatchFailures + " / " +
        shown(f.BatchResults));
}

// A second run finds both sides alike: no line at all (nothing moved or deleted).
function unchanged(what) {
  batch(what, 1, 0, 0);
  check(f.BatchResults === "", what + ": no line, got " + shown(f.BatchResults));
}

function each(what, names, expected) {
  var got = batchLines(f);
  for (var i = 0; i < names.length; i++) {
    var line = got[names[i]];
    check(line && line[0] === expected && (expected !== "failed" || line[1] !== ""),
          what + ": " + shown(names[i]) + " " + expected + ", got " + (line ? shown(line.join(" | ")) : "no line"));
  }
}

var cafe = "caf" + String.fromCharCode(0xE9) + ".txt";
var namae = String.fromCharCode(0x540D, 0x524D) + ".csv";

if (mode === "utf8") {
  r = f.PutFiles(dir + "\\names\\*", "/put", false, 1);
  batch("PutFiles of names beyond ASCII", 1, 2, 0);
  each("PutFiles", [cafe, namae], "done");

  r = f.Synchronize(dir + "\\names", "/sync", "upload", true, 3, 1);
  batch("Synchronize upload", 1, 2, 0);
  r = f.Synchronize(dir + "\\names", "/sync", "upload", true, 3, 1);
  unchanged("Synchronize upload again");

  r = f.Synchronize(dir + "\\fresh", "/sync", "download", true, 3, 1);
  batch("Synchronize download", 1, 2, 0);
  each("Synchronize download", [cafe, namae], "done");
  check(sizeOf(dir + "\\fresh\\" + namae) === sizeOf(dir + "\\names\\" + namae), "the download of " + shown(namae) + " is there");
  r = f.Synchronize(dir + "\\fresh", "/sync", "download", true, 3, 1);
  unchanged("Synchronize download again");

  // A remote directory beyond ASCII goes as the names in it do.
  var donnees = "/Donn" + String.fromCharCode(0xE9) + "es";
  r = f.PutFiles(dir + "\\names\\*", donnees, false, 1);
  batch("PutFiles into a directory beyond ASCII", 1, 2, 0);
  r = f.GetFiles(donnees + "/*", dir + "\\back", false, 1);
  batch("GetFiles from a directory beyond ASCII", 1, 2, 0);
  r = f.Synchronize(dir + "\\names", donnees, "upload", true, 3, 1);
  unchanged("Synchronize upload into a directory beyond ASCII");

  // The system counts Report.txt and report.txt as one file: the local one
  // is that file, to replace and never to delete.
  r = f.Synchronize(dir + "\\case", "/case", "download", true, 3, 1);
  batch("Synchronize download onto a name in another case", 1, 1, 0);
  each("Synchronize download onto a name in another case", ["Report.txt"], "done");
  r = f.Synchronize(dir + "\\case", "/case", "download", true, 3, 1);
  unchanged("Synchronize download onto a name in another case again");
  r = f.Synchronize(dir + "\\case", "/case", "upload", true, 3, 1);
  unchanged("Synchronize upload of a name in another case");

  // A pattern beyond ASCII is matched against the names the files get here.
  r = f.GetFiles("/sync/" + cafe.substring(0, 4) + "*", dir + "\\pattern", false, 1);
  batch("GetFiles by a pattern beyond ASCII", 1, 1, 0);
  each("GetFiles by a pattern beyond ASCII", [cafe], "done");
  r = f.GetFiles("/sync/" + namae, dir + "\\pattern", false, 1);
  batch("GetFiles of one name beyond the code page", 1, 1, 0);
  r = f.GetFiles("/sync/x" + namae, dir + "\\pattern", false, 1);
  check(r === 0 && f.LastError.indexOf("x" + namae) >= 0,
        "GetFiles of a name that is not there: 0, LastError names it, got " + r + " / " + shown(f.LastError));

  // ".. " is refused too, but not looked for by name: a listing may drop its blank.
  var odd = ["CON", "nul.txt", "COM1", "a:b", "x.", "...", "q<r>", "d\"q", "p|q", "s*t", "w?"];
  r = f.GetFiles("/odd/*", dir + "\\odd", false, 1);
  batch("GetFiles of names this system would misread", 0, 1, odd.length + 1);
  each("GetFiles", ["good.txt"], "done");
  each("GetFiles", odd, "failed");
  check(f.LastErrorCode === 3 || f.LastErrorCode === 14,
        "a refused name: class 3 (14 for one that is no plain name), got " + f.LastErrorCode);

  r = f.Synchronize(dir + "\\odd2", "/odd", "download", true, 3, 1);
  batch("Synchronize download of names this system would misread", 0, 1, odd.length + 1);
  each("Synchronize", odd, "failed");
  r = f.Synchronize(dir + "\\odd2", "/odd", "download", true, 3, 1);
  batch("Synchronize download of those again", 0, 0, odd.length + 1);
  check(!batchLines(f)["good.txt"], "good.txt neither moved nor deleted the second time, got " + shown(f.BatchResults));
} else if (mode === "raw") {
  // The server announces no UTF8: a name goes in the code page, or not at all.
  r = f.PutFiles(dir + "\\names\\*", "/put", false, 1);
  batch("PutFiles without UTF8", 0, 1, 1);
  each("PutFiles without UTF8", [cafe], "done");
  each("PutFiles without UTF8", [namae], "failed");
  check(f.LastErrorCode === 3, "a name the code page lacks: class 3, got " + f.LastErrorCode);
  check(f.LastError.indexOf(namae) >= 0, "LastError names " + shown(namae) + ", got " + shown(f.LastError));
  r = f.PutFiles(dir + "\\names\\*", "/" + namae, false, 1);
  check(r === 0 && f.LastErrorCode === 2 && f.BatchCount === 0,
        "PutFiles into a directory the code page lacks: 0, class 2, nothing moved, got " + r + " / " +
        f.LastErrorCode + " / " + shown(f.LastError));

  r = f.Synchronize(dir + "\\raw", "/raw", "download", true, 3, 1);
  batch("Synchronize download of a name in the code page", 1, 1, 0);
  each("Synchronize download", [cafe], "done");
  r = f.Synchronize(dir + "\\raw", "/raw", "download", true, 3, 1);
  unchanged("Synchronize download of it again");
  check(fso.FileExists(dir + "\\raw\\" + cafe), shown(cafe) + " is still there");
  r = f.Synchronize(dir + "\\raw", "/raw", "upload", true, 3, 1);
  unchanged("Synchronize upload of it back");
} else {
  check(false, "mode " + mode);
}

f.Close();
finish("NAMES-JS-END");
