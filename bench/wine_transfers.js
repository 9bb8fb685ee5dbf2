// One session transfer and one one-shot transfer each way, timed, under
// Wine: cscript wine_transfers.js host port user password remote localdir
// Prints "<operation> <seconds> <result>" per line.
var a = WScript.Arguments;
var host = a(0), port = parseInt(a(1), 10), user = a(2), pass = a(3), remote = a(4), dir = a(5);
var f = new ActiveXObject("VelkFTP.Functions");
function timed(name, run) {
  var start = new Date().getTime();
  var result = run();
  WScript.Echo(name + " " + (new Date().getTime() - start) / 1000 + " " + result);
}
timed("ExpressGetFile", function () { return f.ExpressGetFile(host, remote, user, pass, port, 1, dir + "\\express.bin"); });
timed("ExpressPutFile", function () { return f.ExpressPutFile(host, dir + "\\express.bin", "up-express.bin", user, pass, port, 1); });
f.Connect(host, port, user, pass);
timed("GetFile", function () { return f.GetFile(remote, dir + "\\session.bin", 1); });
timed("PutFile", function () { return f.PutFile(dir + "\\session.bin", "up-session.bin", 1); });
f.Close();
