"""Runs the bench against a server that scripts/bench has started and
writes the Markdown table and the chart. Every client runs in the same
rounds, interleaved (in a new shuffled order every round), and each
figure is the median over the rounds.

Each client runs under GNU time, which reports its peak resident memory
(%M). Wall time is taken around the whole; user+sys CPU time is the
rusage wait4() gives for GNU time and the client it waited for, at
microsecond rather than GNU time's 10 ms resolution (GNU time's own share,
well under a millisecond, is the same for every client).
"""
import argparse
import datetime
import filecmp
import json
import os
import platform
import random
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


TREES_BEGIN = "<!-- trees: written by bench/trees.py -->"
TREES_END = "<!-- end of trees -->"
MEMORY_BEGIN = "<!-- memory: written by bench/trees.py -->"
MEMORY_END = "<!-- end of memory -->"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int)
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--server-dir")
    p.add_argument("--local-dir")
    p.add_argument("--big", help="name of the big file in server-dir")
    p.add_argument("--small-count", type=int)
    p.add_argument("--rounds", type=int)
    p.add_argument("--ceiling")
    p.add_argument("--ftplib")
    p.add_argument("--velkftp", default="", help="the script host; empty leaves its rows out")
    p.add_argument("--tls-ca", default="", help="the server's certificate, for the FTPS rows; empty leaves them out")
    p.add_argument("--invoke-bench", default="")
    p.add_argument("--server-pid", type=int)
    p.add_argument("--server2-port", type=int, default=0, help="vsftpd, anonymous; 0 leaves its rows out")
    p.add_argument("--server2-pid", type=int, default=0)
    p.add_argument("--server2-dir", default="")
    p.add_argument("--net", default="shared", help="private: the bench has a network namespace of its own")
    p.add_argument("--client-cpu", type=int, default=-1, help="pin every client to this CPU; -1 leaves them free")
    p.add_argument("--settle", type=float, default=0.45,
                   help="pause after the last session has gone: the server's master stalls new "
                        "connections for about 400 ms after it reaps a session")
    p.add_argument("--out-md", required=True)
    p.add_argument("--out-png", required=True)
    p.add_argument("--notes", default="")
    p.add_argument("--raw", default="", help="write every single run here (JSON)")
    p.add_argument("--from-raw", default="", help="only write the report, from a file --raw wrote")
    p.add_argument("--only", default="", help="comma-separated groups: down,up,small,tls,invoke")
    a = p.parse_args()
    if not a.from_raw:
        missing = [n for n in ("port", "user", "password", "server_dir", "local_dir", "big", "small_count", "rounds",
                               "ceiling", "ftplib", "server_pid") if getattr(a, n) is None]
        if missing:
            p.error("missing: " + ", ".join("--" + n.replace("_", "-") for n in missing))
    return a


class Run:
    def __init__(self, wall, cpu, rss_kib):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib


def measure(cmd, env=None):
    # GNU time in between: a child forked from this (large) process would
    # carry the fork's resident high-water mark into its own maxrss.
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out, \
            tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd,
                                stdout=out, stderr=err, env=env)
        # This rusage covers GNU time and, through its wait, the client.
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace") + err.read().decode(errors="replace")
        rss_lines = rss.read().split()
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %d:\n%s" % (shlex.join(cmd[:4]), proc.returncode, text[-2000:]))
    return Run(wall, usage.ru_utime + usage.ru_stime, int(rss_lines[-1])), text


class Case:
    """One client doing one job. prepare() runs before each measured run,
    check(first) after it; both raise on anything wrong."""

    def __init__(self, group, client, cmd, prepare, check, env=None, output_check=None, server_pid=None):
        self.group, self.client, self.cmd = group, client, cmd
        self.server_pid = server_pid
        self.prepare, self.check, self.env = prepare, check, env
        self.output_check = output_check
        self.runs = []


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def clear_dir(path):
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        os.remove(os.path.join(path, name))


def same_file(a, b, full):
    if os.path.getsize(a) != os.path.getsize(b):
        raise RuntimeError("%s has %d bytes, %s %d" % (b, os.path.getsize(b), a, os.path.getsize(a)))
    if full and not filecmp.cmp(a, b, shallow=False):
        raise RuntimeError("%s differs from %s" % (b, a))


def quote(text):
    return '"' + text.replace('"', '""') + '"'


def build_cases(a):
    host = "127.0.0.1"
    url = "ftp://%s:%s@%s:%d/" % (a.user, a.password, host, a.port)
    big_remote = os.path.join(a.server_dir, a.big)
    big_local = os.path.join(a.local_dir, "up-source.bin")
    down_out = os.path.join(a.local_dir, "down.bin")
    up_remote_name = "up.bin"
    up_remote = os.path.join(a.server_dir, up_remote_name)
    small_out = os.path.join(a.local_dir, "small")
    py = "/usr/bin/python3"
    lftp_open = "set ftp:ssl-allow no; set ftp:passive-mode on; set net:max-retries 1; " \
                "set xfer:clobber on; open -u %s,%s -p %d %s; " % (a.user, a.password, a.port, host)
    connect = "Connect %s, %d, %s, %s" % (quote(host), a.port, quote(a.user), quote(a.password))
    velkftp = [a.velkftp, "run"] if a.velkftp else None

    if not os.path.exists(big_local):
        # The upload source is the same bytes; a hard link costs no memory.
        try:
            os.link(big_remote, big_local)
        except OSError:
            subprocess.run(["cp", big_remote, big_local], check=True)

    cases = []

    def down(client, cmd, env=None):
        cases.append(Case("down", client, cmd, lambda: remove(down_out),
                          lambda first: same_file(big_remote, down_out, first), env))

    def up(client, cmd, env=None):
        cases.append(Case("up", client, cmd, lambda: remove(up_remote),
                          lambda first: same_file(big_local, up_remote, first), env))

    down("ceiling 4096", [a.ceiling, "get", host, str(a.port), a.user, a.password, a.big, down_out])
    down("ceiling splice", [a.ceiling, "splice", host, str(a.port), a.user, a.password, a.big, down_out])
    if velkftp:
        down("velkftp GetFile", velkftp + [connect, "GetFile %s, %s, 1" % (quote(a.big), quote(down_out))])
        down("velkftp ExpressGetFile", velkftp + [
            "ExpressGetFile %s, %s, %s, %s, %d, 1, %s" % (quote(host), quote(a.big), quote(a.user),
                                                          quote(a.password), a.port, quote(down_out))])
    down("curl", ["curl", "-sS", "--fail", "-o", down_out, url + a.big])
    down("lftp", ["lftp", "-c", lftp_open + "get %s -o %s" % (a.big, down_out)])
    down("ftplib", [py, a.ftplib, "get", str(a.port), a.user, a.password, a.big, down_out])

    up("ceiling 4096", [a.ceiling, "put", host, str(a.port), a.user, a.password, up_remote_name, big_local])
    if velkftp:
        up("velkftp PutFile", velkftp + [connect, "PutFile %s, %s, 1" % (quote(big_local), quote(up_remote_name))])
        up("velkftp ExpressPutFile", velkftp + [
            "ExpressPutFile %s, %s, %s, %s, %s, %d, 1" % (quote(host), quote(big_local), quote(up_remote_name),
                                                          quote(a.user), quote(a.password), a.port)])
    up("curl", ["curl", "-sS", "--fail", "-T", big_local, url + up_remote_name])
    up("lftp", ["lftp", "-c", lftp_open + "put %s -o %s" % (big_local, up_remote_name)])
    up("ftplib", [py, a.ftplib, "put", str(a.port), a.user, a.password, big_local, up_remote_name])

    if a.server2_port:
        # The second server: the same file, anonymous, uploads into up/.
        url2 = "ftp://%s:%d/" % (host, a.server2_port)
        remote2 = os.path.join(a.server2_dir, a.big)
        up2_name = "up/up.bin"
        up2_remote = os.path.join(a.server2_dir, up2_name)
        connect2 = "Connect %s, %d, %s, %s" % (quote(host), a.server2_port, quote("anonymous"), quote("bench@"))
        lftp_open2 = "set ftp:ssl-allow no; set ftp:passive-mode on; set net:max-retries 1; " \
                     "set xfer:clobber on; open -u anonymous,bench@ -p %d %s; " % (a.server2_port, host)

        def down2(client, cmd):
            cases.append(Case("down2", client, cmd, lambda: remove(down_out),
                              lambda first: same_file(remote2, down_out, first), server_pid=a.server2_pid))

        def up2(client, cmd):
            cases.append(Case("up2", client, cmd, lambda: remove(up2_remote),
                              lambda first: same_file(big_local, up2_remote, first), server_pid=a.server2_pid))

        if velkftp:
            down2("velkftp GetFile", velkftp + [connect2, "GetFile %s, %s, 1" % (quote(a.big), quote(down_out))])
            down2("velkftp ExpressGetFile", velkftp + [
                "ExpressGetFile %s, %s, %s, %s, %d, 1, %s" % (quote(host), quote(a.big), quote("anonymous"),
                                                              quote("bench@"), a.server2_port, quote(down_out))])
            up2("velkftp PutFile", velkftp + [connect2, "PutFile %s, %s, 1" % (quote(big_local), quote(up2_name))])
            up2("velkftp ExpressPutFile", velkftp + [
                "ExpressPutFile %s, %s, %s, %s, %s, %d, 1" % (quote(host), quote(big_local), quote(up2_name),
                                                              quote("anonymous"), quote("bench@"), a.server2_port)])
        down2("curl", ["curl", "-sS", "--fail", "-o", down_out, url2 + a.big])
        down2("lftp", ["lftp", "-c", lftp_open2 + "get %s -o %s" % (a.big, down_out)])
        up2("curl", ["curl", "-sS", "--fail", "-T", big_local, url2 + up2_name])
        up2("lftp", ["lftp", "-c", lftp_open2 + "put %s -o %s" % (big_local, up2_name)])

    if velkftp:
        # The price of a connected sink: velkftp on a terminal of its own
        # (script(1) gives it one), drawing its progress line or not. Both
        # run under the same wrapper, so only the sink differs.
        for op, call in (("GetFile", [connect, "GetFile %s, %s, 1" % (quote(a.big), quote(down_out))]),
                         ("ExpressGetFile", ["ExpressGetFile %s, %s, %s, %s, %d, 1, %s" % (
                             quote(host), quote(a.big), quote(a.user), quote(a.password), a.port, quote(down_out))])):
            for flag, what in (("--no-progress", "no sink"), ("--progress", "progress line")):
                cases.append(Case("progress", "velkftp %s, %s" % (op, what),
                                  ["script", "-qec", shlex.join(velkftp + [flag] + call), "/dev/null"],
                                  lambda: remove(down_out), lambda first: same_file(big_remote, down_out, first)))

    if a.tls_ca:
        # FTPS: explicit TLS on control and data, the same server and file.
        # Each client trusts the server's certificate the way it is told to.
        tls_env = dict(os.environ, SSL_CERT_FILE=a.tls_ca)
        curl_tls = ["curl", "-sS", "--fail", "--ssl-reqd", "--cacert", a.tls_ca]
        lftp_tls = "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file %s; " \
                   "set ftp:passive-mode on; set net:max-retries 1; set xfer:clobber on; open -u %s,%s -p %d %s; " % (
                       a.tls_ca, a.user, a.password, a.port, host)

        def tls(group, client, cmd, env=None):
            if group == "tlsdown":
                cases.append(Case(group, client, cmd, lambda: remove(down_out),
                                  lambda first: same_file(big_remote, down_out, first), env))
            else:
                cases.append(Case(group, client, cmd, lambda: remove(up_remote),
                                  lambda first: same_file(big_local, up_remote, first), env))

        if velkftp:
            tls("tlsdown", "velkftp GetFile", velkftp + ["Security = 1", connect,
                                                         "GetFile %s, %s, 1" % (quote(a.big), quote(down_out))], tls_env)
            tls("tlsdown", "velkftp ExpressGetFile", velkftp + ["Security = 1",
                "ExpressGetFile %s, %s, %s, %s, %d, 1, %s" % (quote(host), quote(a.big), quote(a.user),
                                                              quote(a.password), a.port, quote(down_out))], tls_env)
            tls("tlsup", "velkftp PutFile", velkftp + ["Security = 1", connect,
                                                       "PutFile %s, %s, 1" % (quote(big_local), quote(up_remote_name))],
                tls_env)
            tls("tlsup", "velkftp ExpressPutFile", velkftp + ["Security = 1",
                "ExpressPutFile %s, %s, %s, %s, %s, %d, 1" % (quote(host), quote(big_local), quote(up_remote_name),
                                                              quote(a.user), quote(a.password), a.port)], tls_env)
        tls("tlsdown", "curl", curl_tls + ["-o", down_out, url + a.big])
        tls("tlsdown", "lftp", ["lftp", "-c", lftp_tls + "get %s -o %s" % (a.big, down_out)])
        tls("tlsup", "curl", curl_tls + ["-T", big_local, url + up_remote_name])
        tls("tlsup", "lftp", ["lftp", "-c", lftp_tls + "put %s -o %s" % (big_local, up_remote_name)])

    names = ["small/f%03d" % i for i in range(1, a.small_count + 1)]
    for count in (1, a.small_count):
        subset = names[:count]
        group = "small%d" % count

        def check(first, subset=subset):
            got = sorted(os.listdir(small_out))
            if got != sorted(os.path.basename(n) for n in subset):
                raise RuntimeError("small files: got %d of %d" % (len(got), len(subset)))
            for n in subset:
                same_file(os.path.join(a.server_dir, n), os.path.join(small_out, os.path.basename(n)), first)

        prep = lambda: clear_dir(small_out)
        local = lambda n: os.path.join(small_out, os.path.basename(n))
        if velkftp:
            cases.append(Case(group, "velkftp GetFile", velkftp + [connect] + [
                "GetFile %s, %s, 1" % (quote(n), quote(local(n))) for n in subset], prep, check))
        curl = ["curl", "-sS", "--fail"]
        for n in subset:
            curl += [url + n, "-o", local(n)]
        cases.append(Case(group, "curl", curl, prep, check))
        cases.append(Case(group, "lftp", ["lftp", "-c", lftp_open + "get -O %s %s" % (small_out, " ".join(subset))],
                          prep, check))
        cases.append(Case(group, "ftplib", [py, a.ftplib, "many", str(a.port), a.user, a.password, small_out] + subset,
                          prep, check))
    return cases


def session_count(server_pid):
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                # The fields after the ")" that ends the command name: state, ppid.
                if int(f.read().rsplit(")", 1)[1].split()[1]) == server_pid:
                    count += 1
        except (OSError, IndexError, ValueError):
            pass
    return count


def settle_server(server_pid, settle):
    deadline = time.monotonic() + 30
    while session_count(server_pid) > 0:
        if time.monotonic() > deadline:
            raise RuntimeError("a server session did not end within 30 s")
        time.sleep(0.01)
    time.sleep(settle)


def run_rounds(cases, rounds, server_pid, settle):
    # A new order every round (seeded, so a rerun repeats it): no client
    # always follows the same neighbour.
    shuffle = random.Random(7)
    for r in range(rounds):
        order = list(cases)
        shuffle.shuffle(order)
        for case in order:
            case.prepare()
            settle_server(case.server_pid or server_pid, settle)
            run, _ = measure(case.cmd, case.env)
            case.check(r == 0)
            case.runs.append(run)
        print("round %d of %d done" % (r + 1, rounds), file=sys.stderr, flush=True)


def med(values):
    return statistics.median(values)


def summary(case):
    return {"wall": med([r.wall for r in case.runs]), "cpu": med([r.cpu for r in case.runs]),
            "rss": med([r.rss_kib for r in case.runs]) / 1024.0,
            "rss_max": max(r.rss_kib for r in case.runs) / 1024.0,
            "wall_min": min(r.wall for r in case.runs), "wall_max": max(r.wall for r in case.runs)}


def run_invoke(a, env):
    out = subprocess.run([a.invoke_bench, "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("invoke bench failed:\n" + out.stderr[-2000:])
    data = json.loads(out.stdout)
    result = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            result[b["run_name"]] = b["real_time"] * scale
    return result


def machine_line():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1024 ** 3)
    return "%s %s, %s, %d CPUs, %.0f GiB RAM" % (platform.system(), platform.release(), cpu or platform.machine(),
                                                  os.cpu_count(), mem)


class Saved:
    def __init__(self, group, client, runs):
        self.group, self.client, self.runs = group, client, runs


def main():
    a = parse_args()
    if a.from_raw:
        # Only the report again, from the runs a previous bench saved.
        with open(a.from_raw) as f:
            saved = json.load(f)
        cases = [Saved(c["group"], c["client"], [Run(r["wall"], r["cpu"], r["rss_kib"]) for r in c["runs"]])
                 for c in saved["cases"]]
        for key in ("rounds", "small_count", "client_cpu", "net"):
            setattr(a, key, saved[key])
        report(a, cases, saved["invoke"], saved["size_mib"], saved["machine"], saved["date"])
        return
    if a.client_cpu >= 0:
        # Inherited by every client started from here.
        os.sched_setaffinity(0, {a.client_cpu})
    only = set(a.only.split(",")) if a.only else {"down", "up", "small", "tls", "progress", "invoke"}
    # The second server's rows go with the first's.
    only |= {g + "2" for g in ("down", "up") if g in only}
    size_mib = os.path.getsize(os.path.join(a.server_dir, a.big)) / MIB
    cases = [c for c in build_cases(a) if c.group in only or (c.group.startswith("small") and "small" in only)
             or (c.group.startswith("tls") and "tls" in only)]

    run_rounds(cases, a.rounds, a.server_pid, a.settle)

    invoke = {}
    if "invoke" in only and a.invoke_bench:
        env = dict(os.environ, VELKFTP_BENCH_PORT=str(a.port), VELKFTP_BENCH_USER=a.user,
                   VELKFTP_BENCH_PASSWORD=a.password)
        settle_server(a.server_pid, a.settle)
        invoke = run_invoke(a, env)

    machine = machine_line()
    date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    if a.raw:
        with open(a.raw, "w") as f:
            json.dump({"rounds": a.rounds, "small_count": a.small_count, "client_cpu": a.client_cpu, "net": a.net,
                       "size_mib": size_mib, "machine": machine, "date": date, "invoke": invoke,
                       "cases": [{"group": c.group, "client": c.client,
                                  "runs": [{"wall": r.wall, "cpu": r.cpu, "rss_kib": r.rss_kib} for r in c.runs]}
                                 for c in cases]}, f, indent=1)
    report(a, cases, invoke, size_mib, machine, date)


def report(a, cases, invoke, size_mib, machine, date):
    by = {(c.group, c.client): summary(c) for c in cases}
    runs = {(c.group, c.client): c.runs for c in cases}
    write_report(a, by, runs, invoke, size_mib, machine, date)


def fmt(x, digits=3):
    return ("%%.%df" % digits) % x


def pinning(a):
    if a.client_cpu < 0:
        return "Server and clients not pinned"
    return "Clients pinned to CPU %d, the server to another core" % a.client_cpu


def write_report(a, by, runs, invoke, size_mib, machine, now):
    lines = []
    lines += ["# Benchmarks", "",
              "Generated by `scripts/bench`%s on %s." % (" --quick" if size_mib < 1024 else "", now), "",
              "Machine: %s." % machine, "",
              "Servers: proftpd (and, for the plain transfers, vsftpd) on 127.0.0.1%s serving tmpfs; local "
              "files on tmpfs. Passive mode throughout. "
              "%s. %d interleaved rounds; each figure is the median of the rounds. CPU is the client's user+sys "
              "time, RSS its peak resident set (both from the client's rusage). Ratios divide by the "
              "reference named in the section." % (" (a network namespace of the bench's own)" if a.net == "private" else "",
                                                  pinning(a), a.rounds), ""]

    goals = []

    def table(group, title, reference):
        ref = by.get((group, reference))
        rows = [(k[1], v) for k, v in by.items() if k[0] == group]
        if not rows:
            return
        lines.extend(["## %s (%.0f MiB)" % (title, size_mib), "",
                      "| client | wall s (min-max) | MiB/s | CPU s | peak RSS MiB | wall / %s | CPU / %s | speed vs curl |"
                      % (reference, reference),
                      "|---|---|---|---|---|---|---|---|"])
        curl = by.get((group, "curl"))
        for client, s in rows:
            lines.append("| %s | %s (%s-%s) | %.0f | %s | %.1f | %s | %s | %s |" % (
                client, fmt(s["wall"]), fmt(s["wall_min"]), fmt(s["wall_max"]), size_mib / s["wall"],
                fmt(s["cpu"]), s["rss"], fmt(s["wall"] / ref["wall"], 2) if ref else "-",
                fmt(s["cpu"] / ref["cpu"], 2) if ref and ref["cpu"] > 0 else "-",
                fmt(curl["wall"] / s["wall"], 2) if curl else "-"))
        lines.append("")

    table("down", "Download", "ceiling 4096")
    table("up", "Upload", "ceiling 4096")
    table("down2", "Download from vsftpd", "curl")
    table("up2", "Upload to vsftpd", "curl")
    table("tlsdown", "FTPS download (explicit TLS, data protected)", "curl")
    table("tlsup", "FTPS upload (explicit TLS, data protected)", "curl")

    progress_rows = [(k[1], v) for k, v in by.items() if k[0] == "progress"]
    if progress_rows:
        lines += ["## Progress events (%.0f MiB download on a terminal)" % size_mib, "",
                  "velkftp under script(1), so that standard error is a terminal: with `--progress` it connects "
                  "a sink and draws its line; with `--no-progress` no sink is connected.", "",
                  "| client | wall s (min-max) | MiB/s | CPU s | peak RSS MiB |", "|---|---|---|---|---|"]
        for client, s in progress_rows:
            lines.append("| %s | %s (%s-%s) | %.0f | %s | %.1f |" % (
                client, fmt(s["wall"]), fmt(s["wall_min"]), fmt(s["wall_max"]), size_mib / s["wall"], fmt(s["cpu"]),
                s["rss"]))
        lines.append("")

    n = a.small_count
    small_rows = [k[1] for k in by if k[0] == "small%d" % n]
    if small_rows:
        lines += ["## %d files of 1 KiB in one session" % n, "",
                  "Marginal cost per file: (median of the %d-file run - median of the 1-file run) / %d." % (n, n - 1),
                  "",
                  "| client | 1 file wall s | %d files wall s | per file wall ms | per file CPU ms | peak RSS MiB (1 / %d files) |"
                  % (n, n),
                  "|---|---|---|---|---|---|"]
        for client in small_rows:
            one, many = by[("small1", client)], by[("small%d" % n, client)]
            lines.append("| %s | %s | %s | %.3f | %.3f | %.1f / %.1f |" % (
                client, fmt(one["wall"]), fmt(many["wall"]), (many["wall"] - one["wall"]) / (n - 1) * 1e3,
                (many["cpu"] - one["cpu"]) / (n - 1) * 1e3, one["rss"], many["rss"]))
        lines.append("")

    if invoke:
        lines += ["## One call of ReturnMessage (Google Benchmark, median of 5 repetitions)", "",
                  "| call | ns per call |", "|---|---|"]
        label = {"DirectCall": "direct vtable call", "LateBoundInvoke": "late-bound Invoke (DISPID looked up once)",
                 "LateBoundByName": "late-bound GetIDsOfNames + Invoke on every call"}
        for name, ns in invoke.items():
            lines.append("| %s | %.1f |" % (label.get(name, name), ns))
        lines.append("")

    # Goals. A ratio between two clients is the median of their ratios
    # round by round: both runs of a pair are minutes apart at most, so a
    # shift in the machine's load between rounds cancels out.
    def ratio(g1, c1, g2, c2, key):
        x, y = runs.get((g1, c1)), runs.get((g2, c2))
        if not x or not y:
            return None
        return med([getattr(p, key) / getattr(q, key) for p, q in zip(x, y) if getattr(q, key) > 0])

    def goal(text, value, ok, shown):
        goals.append("| %s | %s | %s |" % (text, shown if value is not None else "not measured",
                                           ("met" if ok else "**not met**") if value is not None else "-"))

    for g, op, ref in (("down", "GetFile", "ceiling 4096"), ("up", "PutFile", "ceiling 4096")):
        for key, what in (("wall", "wall"), ("cpu", "CPU")):
            r = ratio(g, "velkftp " + op, g, ref, key)
            goal("%s %s within 1.05 of the bare 4096-byte loop" % (op, what), r, r is not None and r <= 1.05,
                 "%.3f" % r if r else "")
    # Against the fastest download a client can make here (a bare splice
    # loop): what is left of the gap to curl is not the copy's.
    r = ratio("down", "velkftp GetFile", "down", "ceiling splice", "wall")
    goal("GetFile wall within 1.05 of the bare splice loop", r, r is not None and r <= 1.05, "%.3f" % r if r else "")
    # The object's transfers at the one-shot speed, on both servers.
    for g, server in (("down", "proftpd"), ("down2", "vsftpd")):
        r = ratio(g, "velkftp GetFile", g, "curl", "wall")
        goal("GetFile at most 0.6 of curl's wall time (%s)" % server, r, r is not None and r <= 0.6,
             "%.2f" % r if r else "")
    for g, server in (("up", "proftpd"), ("up2", "vsftpd")):
        r = ratio(g, "velkftp PutFile", g, "curl", "wall")
        goal("PutFile at most 0.9 of curl's wall time (%s)" % server, r, r is not None and r <= 0.9,
             "%.2f" % r if r else "")
    r = ratio("down", "curl", "down", "velkftp ExpressGetFile", "wall")
    goal("ExpressGetFile at least 1.3 times as fast as curl", r, r is not None and r >= 1.3, "%.2f" % r if r else "")
    r = ratio("up", "curl", "up", "velkftp ExpressPutFile", "wall")
    goal("ExpressPutFile no slower than curl", r, r is not None and r >= 1.0, "%.2f" % r if r else "")
    rss = [by[k]["rss_max"] for k in by if k[1].startswith("velkftp") and not k[0].startswith("tls")]
    worst = max(rss) if rss else None
    goal("velkftp peak RSS at most 4 MiB without TLS (largest over every run)", worst, worst is not None and worst <= 4.0,
         "%.2f MiB" % worst if worst else "")
    if ("small1", "velkftp GetFile") in by and ("small1", "curl") in by:
        def per(client):
            return (by[("small%d" % n, client)]["wall"] - by[("small1", client)]["wall"]) / (n - 1)
        v, c = per("velkftp GetFile"), per("curl")
        goal("per-file cost no higher than curl's", v, v <= c, "%.3f ms vs %.3f ms" % (v * 1e3, c * 1e3))
    else:
        goal("per-file cost no higher than curl's", None, False, "")
    if any(k[0].startswith("tls") for k in by):
        r = ratio("tlsdown", "curl", "tlsdown", "velkftp ExpressGetFile", "wall")
        goal("FTPS ExpressGetFile at least as fast as curl --ssl-reqd", r, r is not None and r >= 1.0,
             "%.2f" % r if r else "")
        for g, op in (("tlsdown", "GetFile"), ("tlsup", "PutFile")):
            r = ratio(g, "velkftp " + op, g, "curl", "wall")
            goal("FTPS %s within 1.3 of curl's wall time" % op, r, r is not None and r <= 1.3, "%.2f" % r if r else "")
        for g in ("tlsdown", "tlsup"):
            if (g, "curl") not in by:
                continue
            mine = max((by[k]["rss_max"] for k in by if k[0] == g and k[1].startswith("velkftp")), default=None)
            theirs = by[(g, "curl")]["rss"]
            goal("FTPS %s: velkftp peak RSS no higher than curl's" % ("download" if g == "tlsdown" else "upload"),
                 mine, mine is not None and mine <= theirs,
                 "%.1f vs %.1f MiB" % (mine, theirs) if mine is not None else "")
    for op in ("GetFile", "ExpressGetFile"):
        base = "velkftp %s, no sink" % op
        if ("progress", base) not in by:
            continue
        for key, what in (("wall", "wall"), ("cpu", "CPU")):
            r = ratio("progress", "velkftp %s, progress line" % op, "progress", base, key)
            goal("%s with a sink and the progress line: %s at most 1.01 of without" % (op, what), r,
                 r is not None and r <= 1.01, "%.4f" % r if r else "")
    lb = invoke.get("LateBoundInvoke")
    goal("late-bound ReturnMessage under 1 us", lb, lb is not None and lb < 1000, "%.0f ns" % lb if lb else "")

    lines += ["## Goals", "",
              "Ratios here are medians of the round-by-round ratios of the two clients (each pair ran in "
              "the same round), so they can differ a little from the ratios of the medians above.", "",
              "| goal | this run | |", "|---|---|---|"] + goals + [""]
    lines += ["![throughput relative to curl](benchmarks.png)", ""]
    if a.notes and os.path.exists(a.notes):
        with open(a.notes) as f:
            lines += [f.read().rstrip(), ""]

    # The many-files and memory sections are bench/trees.py's: kept as they were.
    kept = ""
    if os.path.exists(a.out_md):
        with open(a.out_md) as f:
            old = f.read()
        for first, last in ((TREES_BEGIN, TREES_END), (MEMORY_BEGIN, MEMORY_END)):
            begin, end = old.find(first), old.find(last)
            if 0 <= begin < end:
                kept += "\n" + old[begin:end + len(last)] + "\n"
    with open(a.out_md, "w") as f:
        f.write("\n".join(lines) + kept)
    chart(a, by)
    print("\n".join(lines))


def chart(a, by):
    # One pair of bars per client: a download and an upload.
    def label(client):
        return {"velkftp GetFile": "velkftp GetFile/PutFile", "velkftp PutFile": "velkftp GetFile/PutFile",
                "velkftp ExpressGetFile": "velkftp Express", "velkftp ExpressPutFile": "velkftp Express"}.get(client, client)
    speed = {}
    for (g, c), s in by.items():
        curl = by.get((g, "curl"))
        if g in ("down", "up") and curl:
            speed[(label(c), g)] = curl["wall"] / s["wall"]
    labels = []
    for (l, _) in speed:
        if l not in labels:
            labels.append(l)
    if not labels:
        return
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for l in labels:
            vals = ["%.4f" % speed[(l, g)] if (l, g) in speed else "NaN" for g in ("down", "up")]
            data.write('"%s" %s\n' % (l, " ".join(vals)))
        name = data.name
    script = """
set terminal pngcairo size 900,480 font ",10"
set output '%s'
set title 'Throughput relative to curl (higher is faster; curl = 1)'
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set xtics rotate by -20
set key top right
plot '%s' using 2:xtic(1) title 'download', '' using 3 title 'upload', 1 with lines lc rgb 'black' dt 2 notitle
""" % (a.out_png, name)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(name)


if __name__ == "__main__":
    main()
