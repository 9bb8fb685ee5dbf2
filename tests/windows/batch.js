// Batches from JScript over two connections, against the fixture of
// batch.vbs: a tree fetched whole and an upload by pattern, with numbers
// and flags as JScript passes them. Arguments: host, port, user, password,
// local directory, and "active" to run every batch over PORT data
// connections. Runs behind checks.js.

var host = args(0), port = parseInt(args(1), 10), user = args(2), pass = args(3), dir = args(4);
var active = args.length > 5 && args(5) === "active";
// Passive as a flag and as a number; active as both too.
var passiveFlag = active ? false : true, passiveNumber = active ? 0 : 1;
var f = new ActiveXObject("VelkFTP.Functions");
var r = f.Connect(host, port, user, pass);
check(r === 1, "Connect gives 1, got " + r + " / " + f.LastError);
f.Connections = 2;
// The harness reads the data commands the workers sent.
if (active) f.LogFile = dir + "\\batch.log";
check(f.Connections === 2, "Connections = 2 reads back, got " + f.Connections);

function batch(what, result, count, names, base) {
  check(r === result, what + " gives " + result + ", got " + r + " / " + f.LastError);
  check(f.BatchCount === count && typeof f.BatchCount === "number",
        what + ": BatchCount " + count + ", got " + f.BatchCount + " / " + f.BatchResults);
  check(f.BatchFailures === 0, what + ": no failures, got " + f.BatchFailures);
  var got = batchLines(f);
  for (var i = 0; i < names.length; i++) {
    var line = got[names[i]], path = base + "\\" + names[i].replace(/\//g, "\\");
    check(line && line[0] === "done" && Number(line[2]) === sizeOf(path),
          what + ": " + names[i] + " done with " + sizeOf(path) + " bytes, got " + line);
  }
}

// A trailing slash stands for every entry; true is a flag.
r = f.GetFiles("/pub/", dir + "\\js_tree", true, passiveFlag);
batch("GetFiles /pub/ recursive", 1, 4, ["x.dat", "y.dat", "readme.txt", "deep/z.dat"], dir + "\\js_tree");
r = f.PutFiles(dir + "\\out\\?.csv", "/js_in", false, passiveNumber);
batch("PutFiles ?.csv", 1, 2, ["a.csv", "d.csv"], dir + "\\out");
r = f.GetFiles("/pub/*.none", dir + "\\js_none", false, passiveNumber);
batch("GetFiles matching nothing", 1, 0, [], dir);
check(f.BatchResults === "", "nothing matched, no line, got " + f.BatchResults);
r = f.GetFiles("/pub/missing.dat", dir + "\\js_none", false, passiveNumber);
check(r === 0 && f.LastError !== "", "a name without wildcards that is not there gives 0, got " + r);
f.Close();
finish("BATCH-JS-END");
