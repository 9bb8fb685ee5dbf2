' A session and one-shot transfers over IPv6 loopback: the object's own
' connection (EPSV and EPRT for its data connections) and the one-shot
' operations, without and with Timeout. Arguments: host (an IPv6 literal),
' port, user, password, local directory. Runs behind checks.vbs.

Dim host, port, user, pass, dir
host = args(0) : port = CLng(args(1)) : user = args(2) : pass = args(3) : dir = args(4)

Dim f, r
Set f = CreateObject("VelkFTP.Functions")
r = f.Connect(host, port, user, pass)
Check r = 1, "Connect over IPv6 gives 1, got " & r & " / " & f.LastError
Check f.PutFile(dir & "\up.bin", "v6_up_passive.bin", 1) = 1, "PutFile passive over IPv6: " & f.LastError
Check f.PutFile(dir & "\up.bin", "v6_up_active.bin", 0) = 1, "PutFile active over IPv6: " & f.LastError
Check f.GetFile("down.bin", dir & "\v6_down_passive.bin", 1) = 1, "GetFile passive over IPv6: " & f.LastError
Check f.GetFile("down.bin", dir & "\v6_down_active.bin", 0) = 1, "GetFile active over IPv6: " & f.LastError
f.Close

r = f.ExpressGetFile(host, "down.bin", user, pass, port, 1, dir & "\v6_express_plain.bin")
Check r = 1, "ExpressGetFile over IPv6 gives 1, got " & r & " / " & f.LastError
f.Timeout = 20
r = f.ExpressGetFile(host, "down.bin", user, pass, port, 1, dir & "\v6_express_engine.bin")
Check r = 1, "ExpressGetFile over IPv6 with Timeout gives 1, got " & r & " / " & f.LastError
Finish "IPV6-VBS-END"
