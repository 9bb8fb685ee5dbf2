#!/usr/bin/python3
"""Many small files: velkftp's GetFiles/PutFiles against lftp's mirror, on
proftpd and vsftpd, at 1 and 4 connections; the single-file loop (one
GetFile call per file in one session); protocol commands per file from each
client's own log; a wide-area row through bench/relay.py; and the peak
resident set with the number of files (--parts memory, on vsftpd alone).
Writes its sections of docs/benchmarks.md between their markers, leaving
the rest.

Run by scripts/bench --only trees (which starts proftpd and registers the
module); vsftpd comes from scripts/unpack-peers. The memory part alone
needs no proftpd: --parts memory with --velkftp, --work and --out-md.
"""
import argparse
import contextlib
import os
import pwd
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- trees: written by bench/trees.py -->"
END = "<!-- end of trees -->"
MEMORY_BEGIN = "<!-- memory: written by bench/trees.py -->"
MEMORY_END = "<!-- end of memory -->"
LOAD = os.getloadavg()[0]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LFTP_SETTINGS = "set ftp:ssl-allow no; set ftp:passive-mode yes; set net:max-retries 1; set cmd:fail-exit yes; "


def run(cmd, env=None, stdin=None):
    """Wall seconds and peak RSS (KiB) of one run; fails loudly."""
    # Output into files: a client that writes much (lftp -d) never blocks
    # on a pipe, and the child is reaped here, with its own rusage.
    # GNU time in between: a child forked from this Python would carry the
    # fork's resident high-water mark into its own.
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file, \
            tempfile.NamedTemporaryFile("r") as rss:
        began = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd, env=env,
                                stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                stdout=out_file, stderr=err_file)
        if stdin:
            proc.stdin.write(stdin.encode())
            proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - began
        proc.returncode = os.waitstatus_to_exitcode(status)
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
        rss_lines = rss.read().split()
    if proc.returncode != 0:
        raise RuntimeError("%s exited %d:\n%s\n%s" % (cmd[0], proc.returncode, out.decode(errors="replace")[-2000:],
                                                       err.decode(errors="replace")[-2000:]))
    return wall, int(rss_lines[-1]) if rss_lines else usage.ru_maxrss, out, err


def make_tree(path, dirs, files, size):
    for d in range(dirs):
        sub = os.path.join(path, "d%02d" % d)
        os.makedirs(sub, exist_ok=True)
        for f in range(files):
            with open(os.path.join(sub, "f%03d.bin" % f), "wb") as out:
                out.write(os.urandom(size))


def same_tree(a, b):
    for base, _, names in os.walk(a):
        for name in names:
            x = os.path.join(base, name)
            y = os.path.join(b, os.path.relpath(x, a))
            if not os.path.isfile(y) or os.path.getsize(x) != os.path.getsize(y):
                return False
    return True


class Vsftpd:
    """Anonymous vsftpd on 127.0.0.1 serving root (uploads into root/up)."""

    def __init__(self, work, root, peers):
        binary = os.path.join(peers, "usr", "sbin", "vsftpd")
        if not os.path.exists(binary):
            raise RuntimeError("vsftpd is not unpacked (scripts/unpack-peers)")
        self.dir = os.path.join(work, "vsftpd")
        os.makedirs(os.path.join(self.dir, "empty"), exist_ok=True)
        os.chmod(root, 0o755)
        Vsftpd.make_upload_directory(root)
        self.port = free_port()
        conf = os.path.join(self.dir, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % self.port, "background=NO",
                "anonymous_enable=YES", "local_enable=NO", "ftp_username=daemon", "anon_root=" + root,
                "no_anon_password=YES", "write_enable=YES", "anon_upload_enable=YES", "anon_mkdir_write_enable=YES",
                "anon_other_write_enable=YES", "secure_chroot_dir=" + os.path.join(self.dir, "empty"),
                "pasv_enable=YES", "pasv_min_port=10000", "pasv_max_port=29999",
                "seccomp_sandbox=NO", "isolate_network=NO", "max_clients=0", "max_per_ip=0",
                "vsftpd_log_file=" + os.path.join(self.dir, "vsftpd.log"), ""]))
        os.chmod(conf, 0o600)
        libs = os.path.join(peers, "lib", "x86_64-linux-gnu") + ":" + os.path.join(peers, "usr", "lib", "x86_64-linux-gnu")
        self.proc = subprocess.Popen(["/usr/bin/env", "LD_LIBRARY_PATH=" + libs, binary, conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)

    @staticmethod
    def make_upload_directory(root):
        daemon = pwd.getpwnam("daemon")
        up = os.path.join(root, "up")
        os.makedirs(up, exist_ok=True)
        os.chown(up, daemon.pw_uid, daemon.pw_gid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Relay:
    def __init__(self, work, server_port, delay_ms):
        self.port_file = os.path.join(work, "relay.port")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "bench", "relay.py"),
                                      "--server-port", str(server_port), "--delay-ms", str(delay_ms),
                                      "--listen-port-file", self.port_file])
        for _ in range(100):
            if os.path.exists(self.port_file):
                break
            time.sleep(0.05)
        self.port = int(open(self.port_file).read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    # Room above it for the passive range.
    return port if port < 60000 else free_port()


def wait_listening(port):
    import socket
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("no server on port %d" % port)


def quote(text):
    return '"' + text.replace('"', '""') + '"'


class Clients:
    def __init__(self, a, env):
        self.a = a
        self.env = env

    def velkftp(self, server, calls, log=None):
        script = ["Connect %s, %d, %s, %s" % (quote("127.0.0.1"), server["port"], quote(server["user"]),
                                              quote(server["password"]))]
        if log:
            script.append("LogFile = " + quote(log))
        script += calls + ["Close"]
        return run([self.a.velkftp, "run", "--no-progress"], env=self.env, stdin="\n".join(script) + "\n")

    def lftp(self, server, commands, debug=False):
        cmd = ["lftp"] + (["-d"] if debug else []) + ["-u", "%s,%s" % (server["user"], server["password"]),
                                                      "-p", str(server["port"]),
                                                      "-e", LFTP_SETTINGS + commands + "; quit", "127.0.0.1"]
        return run(cmd, env=self.env)


def commands_per_file(log_text, files, sent_mark):
    sent = sum(1 for line in log_text.splitlines() if sent_mark(line))
    return sent / files


def median(values):
    return statistics.median(values)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--velkftp", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--proftpd-port", type=int)
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--proftpd-root", help="the directory proftpd serves as the user's /")
    p.add_argument("--proftpd-pid", type=int, default=0,
                   help="proftpd's listening process: given every CPU for these rows, its own set restored after")
    p.add_argument("--peers", default=os.path.join(ROOT, "build-peers", "root"),
                   help="where vsftpd is unpacked")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dirs", type=int, default=20)
    p.add_argument("--files", type=int, default=100)
    p.add_argument("--size", type=int, default=16384)
    p.add_argument("--wan-dirs", type=int, default=2)
    p.add_argument("--delay-ms", type=float, default=25.0)
    p.add_argument("--memory-files", type=int, default=100000,
                   help="the largest flat directory of the memory rows (0: none)")
    p.add_argument("--baseline-velkftp", help="the memory rows also with this velkftp (its VelkFTP.so beside it)")
    p.add_argument("--baseline-label", default="baseline", help="the baseline's name in the memory table")
    p.add_argument("--parts", default="trees,memory",
                   help="trees (the rows against lftp, on proftpd and vsftpd), memory (vsftpd alone), or both")
    p.add_argument("--out-md", required=True)
    a = p.parse_args()
    parts = set(a.parts.split(","))
    if "trees" in parts:
        if None in (a.proftpd_port, a.user, a.password, a.proftpd_root):
            p.error("the trees part needs --proftpd-port, --user, --password and --proftpd-root")
        with unpinned(a.proftpd_pid):
            trees(a)
    if "memory" in parts and a.memory_files > 0:
        memory(a)


@contextlib.contextmanager
def unpinned(pid):
    """The server on every CPU while the block runs. scripts/bench pins it
    to one core for the single-transfer rows; here 4 connections are 4 of
    its processes (each forked from the listener, with its CPU set), and on
    one core they would measure that core rather than the clients."""
    if not pid:
        yield
        return
    before = os.sched_getaffinity(pid)
    os.sched_setaffinity(pid, os.sched_getaffinity(0) | before)
    try:
        yield
    finally:
        os.sched_setaffinity(pid, before)


def trees(a):
    env = dict(os.environ)
    clients = Clients(a, env)
    count = a.dirs * a.files

    source = os.path.join(a.work, "trees-src")
    shutil.rmtree(source, ignore_errors=True)
    make_tree(source, a.dirs, a.files, a.size)
    servers = []
    shutil.rmtree(os.path.join(a.proftpd_root, "tree"), ignore_errors=True)
    shutil.copytree(source, os.path.join(a.proftpd_root, "tree"))
    os.makedirs(os.path.join(a.proftpd_root, "up"), exist_ok=True)
    servers.append({"name": "proftpd", "port": a.proftpd_port, "user": a.user, "password": a.password,
                    "root": a.proftpd_root})
    vsftpd = None
    try:
        vsroot = os.path.join(a.work, "vsroot")
        shutil.rmtree(vsroot, ignore_errors=True)
        os.makedirs(vsroot)
        shutil.copytree(source, os.path.join(vsroot, "tree"))
        vsftpd = Vsftpd(a.work, vsroot, a.peers)
        servers.append({"name": "vsftpd", "port": vsftpd.port, "user": "anonymous", "password": "bench@",
                        "root": vsroot})
    except (RuntimeError, KeyError, OSError) as e:
        print("trees: vsftpd left out: %s" % e, file=sys.stderr)

    local = os.path.join(a.work, "trees-local")
    results = []  # (server, case, lftp, velkftp, rss lftp, rss velkftp)
    counter = [0]

    def fresh(path):
        shutil.rmtree(path, ignore_errors=True)

    def remote_target(server):
        counter[0] += 1
        return "/up/u%d" % counter[0]

    loop_calls = ["GetFile %s, %s, 1" % (quote("/tree/d%02d/f%03d.bin" % (d, f)),
                                          quote(os.path.join(local, "d%02d_f%03d.bin" % (d, f))))
                  for d in range(a.dirs) for f in range(a.files)]

    for server in servers:
        for n in (1, 4):
            cases = {
                "download, %d connection%s" % (n, "s" if n > 1 else ""): (
                    lambda s=server, n=n: clients.lftp(s, "mirror -P %d /tree %s" % (n, local)),
                    lambda s=server, n=n: clients.velkftp(s, ["Connections = %d" % n,
                                                              "GetFiles \"/tree/*\", %s, True, 1" % quote(local)]),
                    True),
                "upload, %d connection%s" % (n, "s" if n > 1 else ""): (
                    lambda s=server, n=n: clients.lftp(s, "mirror -R -P %d %s %s" % (n, source, remote_target(s))),
                    lambda s=server, n=n: clients.velkftp(s, ["Connections = %d" % n, "PutFiles %s, %s, True, 1" % (
                        quote(os.path.join(source, "*")), quote(remote_target(s)))]),
                    False),
            }
            for case, (lftp, velk, down) in cases.items():
                times = {"lftp": [], "velkftp": []}
                rss = {"lftp": 0, "velkftp": 0}
                for _ in range(a.rounds):
                    for name, fn in (("lftp", lftp), ("velkftp", velk)):
                        fresh(local)
                        os.makedirs(local, exist_ok=True)
                        wall, peak, _, _ = fn()
                        if down and not same_tree(source, local):
                            raise RuntimeError("%s %s: the tree did not arrive whole" % (name, case))
                        times[name].append(wall)
                        rss[name] = max(rss[name], peak)
                    shutil.rmtree(os.path.join(server["root"], "up"), ignore_errors=True) if server["name"] == "proftpd" else None
                    os.makedirs(os.path.join(server["root"], "up"), exist_ok=True)
                    if server["name"] == "vsftpd":
                        for entry in os.listdir(os.path.join(server["root"], "up")):
                            shutil.rmtree(os.path.join(server["root"], "up", entry), ignore_errors=True)
                results.append((server["name"], case, median(times["lftp"]), median(times["velkftp"]), rss["lftp"],
                                rss["velkftp"], times))
                print("trees: %s %s: lftp %.3f s, velkftp %.3f s" % (server["name"], case, median(times["lftp"]),
                                                                     median(times["velkftp"])), file=sys.stderr)
        # The single-file loop: one GetFile call per file, one session, against lftp mirror -P 1.
        times = []
        peak = 0
        for _ in range(a.rounds):
            fresh(local)
            os.makedirs(local)
            wall, rss_kib, _, _ = clients.velkftp(server, loop_calls)
            times.append(wall)
            peak = max(peak, rss_kib)
        ref = [r for r in results if r[0] == server["name"] and r[1] == "download, 1 connection"][0]
        results.append((server["name"], "%d GetFile calls, one session" % count, ref[2], median(times), ref[4], peak,
                        {"velkftp": times}))
        print("trees: %s loop: velkftp %.3f s" % (server["name"], median(times)), file=sys.stderr)

    # Commands per file, from each client's own log (proftpd, downloads; at
    # 4 connections every connection's commands, logons included).
    server = servers[0]
    velk_cmds, lftp_cmds = {}, {}
    for n in (1, 4):
        fresh(local)
        os.makedirs(local)
        log = os.path.join(a.work, "velkftp-trees.log")
        if os.path.exists(log):
            os.remove(log)
        clients.velkftp(server, ["Connections = %d" % n, "GetFiles \"/tree/*\", %s, True, 1" % quote(local)], log=log)
        velk_cmds[n] = commands_per_file(open(log, errors="replace").read(), count, lambda l: " > " in l[:30])
        fresh(local)
        os.makedirs(local)
        _, _, out, err = clients.lftp(server, "mirror -P %d /tree %s" % (n, local), debug=True)
        lftp_cmds[n] = commands_per_file((out + err).decode(errors="replace"), count, lambda l: l.startswith("---> "))
    fresh(local)
    os.makedirs(local)
    log_loop = os.path.join(a.work, "velkftp-loop.log")
    if os.path.exists(log_loop):
        os.remove(log_loop)
    clients.velkftp(server, loop_calls, log=log_loop)
    loop_cmds = commands_per_file(open(log_loop, errors="replace").read(), count, lambda l: " > " in l[:30])

    # The wide-area row: a relay adding DELAY each way, a smaller tree.
    wan = None
    relay = Relay(a.work, a.proftpd_port, a.delay_ms)
    try:
        wan_src = os.path.join(a.proftpd_root, "wan")
        shutil.rmtree(wan_src, ignore_errors=True)
        os.makedirs(wan_src)
        for d in range(a.wan_dirs):
            shutil.copytree(os.path.join(source, "d%02d" % d), os.path.join(wan_src, "d%02d" % d))
        via = dict(servers[0], port=relay.port)
        times = {"lftp": [], "velkftp": []}
        for _ in range(a.rounds):
            for name, fn in (("lftp", lambda: clients.lftp(via, "mirror -P 4 /wan %s" % local)),
                             ("velkftp", lambda: clients.velkftp(via, ["Connections = 4",
                                                                      "GetFiles \"/wan/*\", %s, True, 1" % quote(local)]))):
                fresh(local)
                os.makedirs(local)
                wall, _, _, _ = fn()
                times[name].append(wall)
        wan = (median(times["lftp"]), median(times["velkftp"]), a.wan_dirs * a.files, times)
        print("trees: wide area: lftp %.3f s, velkftp %.3f s" % (wan[0], wan[1]), file=sys.stderr)
    finally:
        relay.stop()
        if vsftpd:
            vsftpd.stop()

    write(a, results, wan, velk_cmds, lftp_cmds, loop_cmds, count)


def memory(a):
    """Peak RSS with the number of files: flat directories of empty files on
    vsftpd (its LIST is quick), listed, moved over 1 and 4 connections, up
    and down, and synchronized again with nothing to move; and the largest
    as a tree. With --baseline-velkftp, each case also with that build."""
    variants = [("velkftp", Clients(a, dict(os.environ)))]
    if a.baseline_velkftp:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(a.work, "xdg-baseline"))
        module = os.path.join(os.path.dirname(os.path.abspath(a.baseline_velkftp)), "VelkFTP.so")
        run([a.baseline_velkftp, "register", module], env=env)
        variants.append((a.baseline_label, Clients(argparse.Namespace(velkftp=a.baseline_velkftp), env)))
    root = os.path.join(a.work, "memroot")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    local = os.path.join(a.work, "memory-local")
    rows = []
    vsftpd = Vsftpd(a.work, root, a.peers)
    server = {"name": "vsftpd", "port": vsftpd.port, "user": "anonymous", "password": "bench@", "root": root}
    uploads = [0]

    def measure(n, label, calls, keep=False):
        peaks = []
        out = b""
        for name, clients in variants:
            if not keep:
                shutil.rmtree(local, ignore_errors=True)
                os.makedirs(local)
            uploads[0] += 1
            wall, peak, out, _ = clients.velkftp(server, [c.replace("{UP}", "/up/m%d" % uploads[0]) for c in calls])
            peaks.append((wall, peak))
            print("trees: memory %s %d %s: %.2f s, %.1f MiB" % (name, n, label, wall, peak / 1024.0), file=sys.stderr)
        rows.append((n, label, peaks))
        return out

    try:
        for n in sorted({a.memory_files // 5, a.memory_files}):
            flat = os.path.join(root, "flat%d" % n)
            os.makedirs(flat)
            for i in range(n):
                open(os.path.join(flat, "file-%06d.dat" % i), "w").close()
            pattern = "GetFiles \"/flat%d/*\", %s, False, 1" % (n, quote(local))
            measure(n, "listed, none matched", ["GetFiles \"/flat%d/*.none\", %s, False, 1" % (n, quote(local))])
            measure(n, "moved, 1 connection", [pattern])
            measure(n, "moved, 4 connections", ["Connections = 4", pattern])
            if len(os.listdir(local)) != n:
                raise RuntimeError("memory: %d files arrived of %d" % (len(os.listdir(local)), n))
            out = measure(n, "synchronized again, none moved, 4 connections",
                          ["Connections = 4", "Synchronize %s, \"/flat%d\", \"download\"" % (quote(local), n),
                           "BatchCount"], keep=True)
            if out.split()[-1] != b"0":
                raise RuntimeError("memory: the second synchronize moved %s files" % out.split()[-1])
            measure(n, "uploaded, 4 connections",
                    ["Connections = 4", "PutFiles %s, \"{UP}\", False, 1" % quote(os.path.join(flat, "*"))],
                    keep=True)
            shutil.rmtree(flat, ignore_errors=True)
            shutil.rmtree(os.path.join(root, "up"), ignore_errors=True)
            Vsftpd.make_upload_directory(root)
        n = a.memory_files
        dirs = 100
        tree = os.path.join(root, "tree%d" % n)
        for d in range(dirs):
            os.makedirs(os.path.join(tree, "d%03d" % d))
            for i in range(n // dirs):
                open(os.path.join(tree, "d%03d" % d, "file-%06d.dat" % i), "w").close()
        measure(n, "a tree of %d directories, moved, 4 connections" % dirs,
                ["Connections = 4", "GetFiles \"/tree%d/*\", %s, True, 1" % (n, quote(local))])
        shutil.rmtree(tree, ignore_errors=True)
    finally:
        vsftpd.stop()
        shutil.rmtree(local, ignore_errors=True)
    write_memory(a, rows, [name for name, _ in variants])


def write_memory(a, rows, names):
    date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    head = "| files | case |" + "".join(" %s s | %s peak RSS MiB |" % (name, name) for name in names)
    lines = [MEMORY_BEGIN, "", "### Memory with the number of files", "",
             "From `bench/trees.py --parts memory` on %s, one run each: `GetFiles`, `PutFiles` and `Synchronize` "
             "on directories of empty files on vsftpd, the peak resident set of the whole velkftp process (GNU "
             "time). Load average when the run began: %.1f." % (date, LOAD), "",
             head, "|---|---|" + "---|---|" * len(names)]
    for n, label, peaks in rows:
        lines.append("| %d | %s |" % (n, label) + "".join(" %.2f | %.1f |" % (wall, peak / 1024.0)
                                                          for wall, peak in peaks))
    lines += ["", MEMORY_END]
    section = "\n".join(lines) + "\n"
    text = open(a.out_md).read() if os.path.exists(a.out_md) else "# Benchmarks\n"
    if MEMORY_BEGIN not in text and END in text:
        # Inside the trees section, which scripts/bench keeps as it is.
        text = text.replace(END, MEMORY_BEGIN + "\n" + MEMORY_END + "\n\n" + END)
        with open(a.out_md, "w") as f:
            f.write(text)
    replace_section(a.out_md, MEMORY_BEGIN, MEMORY_END, section)


def replace_section(path, begin, end, section):
    text = open(path).read() if os.path.exists(path) else "# Benchmarks\n"
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        tail = rest.split(end, 1)[1].lstrip("\n")
        text = head + section + tail
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text)


def write(a, results, wan, velk_cmds, lftp_cmds, loop_cmds, count):
    date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    lines = [BEGIN, "", "## Many small files: %d files of %d KiB in %d directories" % (count, a.size // 1024, a.dirs), "",
             "From `scripts/bench --only trees` on %s: medians of %d rounds, the two clients alternating. "
             "velkftp runs one `GetFiles`/`PutFiles` call (recursive, passive) with `Connections` set; lftp runs "
             "`mirror -P N` (`mirror -R -P N` for uploads) with TLS off. Each upload goes to a fresh remote "
             "directory. The loop row is one velkftp session of %d `GetFile` calls, against lftp `mirror -P 1`. "
             "RSS is the client's peak resident set. The servers and the clients are unpinned (so that 4 "
             "connections get 4 server processes on cores of their own, as on a server with cores to spare; "
             "on one core, both clients measured that core's limit). Load average when the run began: %.1f (a machine "
             "shared with other work moves single figures by a third and more)." % (date, a.rounds, count, LOAD), "",
             "| server | case | lftp s | velkftp s | velkftp / lftp | goal | lftp RSS MiB | velkftp RSS MiB |",
             "|---|---|---|---|---|---|---|---|"]
    for server, case, lftp, velk, rss_l, rss_v, _ in results:
        ratio = velk / lftp
        goal = "<= 0.8" if "GetFile calls" not in case else "<= 1.0"
        met = ratio <= (0.8 if goal == "<= 0.8" else 1.0)
        lines.append("| %s | %s | %.3f | %.3f | %.2f | %s %s | %.1f | %.1f |" % (
            server, case, lftp, velk, ratio, goal, "met" if met else "**not met**", rss_l / 1024.0, rss_v / 1024.0))
    lines += ["", "Commands sent per file (downloads on proftpd, one connection, from each client's own log: "
              "velkftp's `LogFile`, lftp's `-d`; each command waits for its reply, so on a real network each "
              "is about one round trip, except that `GetFiles` sends a file's PASV at the end of the data of "
              "the file before, ahead of that one's closing reply):", "",
              "| client | commands per file |", "|---|---|",
              "| lftp `mirror -P 1` | %.2f |" % lftp_cmds[1],
              "| velkftp `GetFiles` | %.2f |" % velk_cmds[1],
              "| lftp `mirror -P 4` | %.2f |" % lftp_cmds[4],
              "| velkftp `GetFiles`, `Connections = 4` | %.2f |" % velk_cmds[4],
              "| velkftp, %d `GetFile` calls | %.2f |" % (count, loop_cmds), ""]
    if wan:
        ratio = wan[1] / wan[0]
        lines += ["Wide area: proftpd behind `bench/relay.py`, which delays every byte %g ms each way on the "
                  "control connection and on each passive data connection; %d files of the same tree, 4 "
                  "connections each (lftp `mirror -P 4`, velkftp `Connections = 4`)." % (a.delay_ms, wan[2]), "",
                  "| lftp s | velkftp s | velkftp / lftp | goal |", "|---|---|---|---|",
                  "| %.3f | %.3f | %.2f | <= 0.8 %s |" % (wan[0], wan[1], ratio, "met" if ratio <= 0.8 else "**not met**"),
                  ""]
    # The memory rows (--parts memory) live inside this section: kept.
    text = open(a.out_md).read() if os.path.exists(a.out_md) else ""
    if MEMORY_BEGIN in text and MEMORY_END in text:
        kept = text[text.index(MEMORY_BEGIN):text.index(MEMORY_END) + len(MEMORY_END)]
        lines += [kept, ""]
    lines.append(END)
    replace_section(a.out_md, BEGIN, END, "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
