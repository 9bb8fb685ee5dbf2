#!/usr/bin/python3
"""Runs the Windows modules' tests under Wine, in one 64-bit prefix that holds
both worlds: registration of each module in its registry view and the
registry of both views after every step, the script hosts of each word size
(VBScript and JScript sessions against live FTP servers on loopback) and
the COM test program of each build. Must run under /usr/bin/python3
(Debian's pyftpdlib). Prints "wine: N passed, M failed" last; exits 1 on any
failure.

Usage: run_wine_tests.py BUILD_DIR... [--keep]
       run_wine_tests.py BUILD_DIR --demo   (a VBScript session, shown)
Each BUILD_DIR holds a VelkFTP.DLL (32-bit or 64-bit, told by its header)
and the test program built with it.
"""
import contextlib
import errno
import hashlib
import itertools
import logging
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
USER, PASSWORD = "alice", "secret"
DOWN_SIZE = 300000
JP = "\u65e5\u672c"  # a local name beyond any single-byte code page
JP_CSV = "\u540d\u524d.csv"

results = []  # (name, ok, detail)


def record(name, ok, detail=""):
    results.append((name, ok, detail))
    print("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail and not ok else ""),
          flush=True)
    return ok


def retried(make, attempts=20):
    """make() again while the machine is briefly out of ephemeral ports
    (other suites on the same host can exhaust them for a moment)."""
    for attempt in range(attempts):
        try:
            return make()
        except OSError:
            if attempt == attempts - 1:
                raise
            time.sleep(0.1)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---- Wine -------------------------------------------------------------------

class Arch:
    """One word size: its build, its loader and its system directory. In a
    64-bit prefix the plain wine loader runs 32-bit processes even for a
    system32 path, so 64-bit programs go through Debian's wine64."""

    def __init__(self, build, bits):
        self.build = build
        self.bits = bits
        self.name = "%d-bit" % bits
        self.key = "win%d" % bits
        self.loader = "/usr/lib/wine/wine64" if bits == 64 else "wine"
        self.system = "C:\\windows\\system32" if bits == 64 else "C:\\windows\\syswow64"
        self.dll = os.path.join(build, "VelkFTP.DLL")
        self.tester = os.path.join(build, "velkftp_wintest.exe")
        self.module = None  # its registered path, once copied into place

    def program(self, exe, *args):
        """A program of the system directory (regsvr32, cscript), run as this
        word size."""
        return [self.loader, self.system + "\\" + exe] + list(args)

    def test_program(self, *args):
        return [self.loader, self.tester] + list(args)


def module_bits(dll):
    """32 or 64 from the module's PE header; None when it is not a module."""
    try:
        with open(dll, "rb") as f:
            head = f.read(4096)
        at = struct.unpack_from("<I", head, 0x3C)[0]
        if head[at:at + 4] != b"PE\0\0":
            return None
        return {0x14C: 32, 0x8664: 64}.get(struct.unpack_from("<H", head, at + 4)[0])
    except (OSError, struct.error):
        return None


class Wine:
    def __init__(self, top):
        self.prefix = os.path.join(top, "prefix")
        self.logs = os.path.join(top, "logs")
        self.scripts = os.path.join(top, "scripts")
        os.makedirs(self.logs)
        self.env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.env.update(WINEARCH="win64", WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.count = 0

    def run(self, args, timeout=60, cwd=None):
        """Runs a Wine command with its output in files (a pipe would keep
        the server's descriptors open); returns (rc, stdout text)."""
        self.count += 1
        out_path = os.path.join(self.logs, "%03d.out" % self.count)
        with open(out_path, "wb") as out, open(os.devnull, "rb") as null:
            try:
                rc = subprocess.run(args, stdin=null, stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                    cwd=cwd, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                rc = "timeout"
        with open(out_path, "rb") as f:
            text = f.read().decode("cp437", "replace").replace("\r\n", "\n")
        return rc, text

    def boot(self):
        # Once, on a machine that had just installed Wine, the first program
        # of a new prefix was killed (-9); the same steps then passed. One
        # more try, from a stopped server, tells that from a real fault.
        for attempt in (1, 2):
            rc, text = self.run(["wineboot", "-i"], timeout=180)
            if rc != 0:
                why = "wineboot: %s %s" % (rc, text[-400:])
            else:
                self.run(["wineserver", "-w"], timeout=120)
                # One persistent server for the whole run, warmed up once.
                self.run(["wineserver", "-p"], timeout=30)
                rc, text = self.run(["wine", "cmd", "/c", "exit"], timeout=60)
                if rc == 0:
                    return True, "warm-up: 0"
                why = "warm-up: %s %s" % (rc, text[-400:])
            if attempt == 1:
                print("note: %s; trying once more" % why.strip(), flush=True)
                self.stop()
                self.run(["wineserver", "-w"], timeout=60)
        return False, why

    def stop(self):
        self.run(["wineserver", "-k"], timeout=30)


# ---- FTP servers ----------------------------------------------------------

class LoggingHandler(FTPHandler):
    commands = None  # list of (session number, command line), shared
    sessions = itertools.count()

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Not id(self): a later session may reuse a closed one's address.
        self.session_number = next(LoggingHandler.sessions)

    def pre_process_command(self, line, cmd, arg):
        LoggingHandler.commands.append((self.session_number, line))
        return super().pre_process_command(line, cmd, arg)


class Servers:
    """pyftpdlib in this process: one server on a free port (user and
    anonymous) and, when port 21 is free, one there for the host-only
    Connect. Both share one event loop, run on one thread, for the whole
    run: port 21 stays ours from the first session to the last."""

    def __init__(self, root):
        self.use_root(root)
        LoggingHandler.banner = "VelkFTP Wine test server ready."
        LoggingHandler.auth_failed_timeout = 0.05
        LoggingHandler.commands = []
        self.main = retried(lambda: FTPServer(("127.0.0.1", 0), LoggingHandler))
        self.port = self.main.socket.getsockname()[1]
        # What the host-only Connect to port 21 must find, for the session
        # scripts: "1" our server, "0" nothing (we may not bind there), "-"
        # unknown (another program, perhaps another run of this suite, holds
        # the port for a while).
        self.on21 = "1"
        try:
            self.low = FTPServer(("127.0.0.1", 21), LoggingHandler)
        except OSError as e:
            self.low = None
            # pyftpdlib wraps the socket's error in one of its own.
            cause = e.args[0] if e.errno is None and e.args and isinstance(e.args[0], OSError) else e
            self.on21 = "-" if cause.errno == errno.EADDRINUSE else "0"
        self.thread = threading.Thread(target=self.main.serve_forever, kwargs=dict(timeout=0.2, blocking=True,
                                                                                handle_exit=False), daemon=True)
        self.thread.start()

    @staticmethod
    def use_root(root):
        """Later logons see `root`; the command log starts afresh."""
        auth = DummyAuthorizer()
        auth.add_user(USER, PASSWORD, root, perm="elradfmwT")
        auth.add_anonymous(root)
        LoggingHandler.authorizer = auth
        LoggingHandler.commands = []

    def stop(self):
        self.main.close_all()
        self.thread.join(5)

    @staticmethod
    def data_command_before(command):
        """The PASV or PORT that the session of `command` sent last before
        it, and the TYPE in force; (None, None) when the command never came."""
        log = list(LoggingHandler.commands)
        for i in range(len(log) - 1, -1, -1):
            session, line = log[i]
            if line == command:
                data = kind = None
                for s, l in reversed(log[:i]):
                    if s != session:
                        continue
                    verb = l.split(" ")[0].upper()
                    if data is None and verb in ("PASV", "PORT", "EPSV", "EPRT"):
                        data = verb
                    if kind is None and verb == "TYPE":
                        kind = l[5:].strip().upper()
                return data, kind
        return None, None


def filled(template, values):
    """A server configuration: each @NAME@ of template replaced by its value."""
    for k, v in values.items():
        template = template.replace("@%s@" % k, str(v))
    return template


def greeted(proc, port, mark):
    """True once the server on port greets with mark (its own greeting, not
    another listener's that got the port); False when it exits first or
    10 s pass."""
    deadline = time.time() + 10
    while time.time() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), 0.5) as c:
                c.settimeout(2)
                if mark in c.recv(512):
                    return True
        except OSError:
            time.sleep(0.05)
    return False


class ProFtpd:
    """proftpd as a plain server on a free port, from the project's
    configuration template; None from start() when it is not installed."""

    @staticmethod
    def start(top, root, extra="", name="proftpd"):
        """extra: configuration lines appended to the template's."""
        binary = shutil.which("proftpd") or "/usr/sbin/proftpd"
        template = os.path.join(SOURCE, "tests", "servers", "proftpd.conf.in")
        if not os.path.exists(binary) or not os.path.exists(template):
            return None
        import crypt
        import grp
        d = os.path.join(top, name)
        os.makedirs(d)
        uid, gid = os.getuid(), os.getgid()
        with open(os.path.join(d, "passwd"), "w") as f:
            f.write("%s:%s:%d:%d::%s:/bin/false\n" % (USER, crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_SHA512)),
                                                    uid, gid, root))
        with open(os.path.join(d, "group"), "w") as f:
            f.write("%s:x:%d:\n" % (grp.getgrgid(gid).gr_name, gid))
        # proftpd refuses world-readable account files.
        os.chmod(os.path.join(d, "passwd"), 0o600)
        os.chmod(os.path.join(d, "group"), 0o600)
        # Ports below the system's range of ephemeral ports: other suites on
        # the machine open and close connections by the thousand, and one of
        # them can take a port between our probe and proftpd's bind. Run as
        # root, proftpd also binds the port below its own for active-mode
        # data connections.
        ProFtpd.failures = []
        for attempt in range(5):
            port = random.randrange(10001, 20000)
            low = random.randrange(20000, 32000)
            started = ProFtpd.launch(binary, template, d, port, low, uid, gid, extra)
            if started:
                return started
        return None

    failures = []  # why the attempts of the last start() failed

    @staticmethod
    def log_tail(top, name="proftpd"):
        """Why the last start failed and the end of the logs of the server
        started under top/name."""
        text = "; ".join(ProFtpd.failures) + "\n"
        for log in ("stdout.log", "proftpd.log"):
            try:
                with open(os.path.join(top, name, log), errors="replace") as f:
                    text += f.read()[-600:]
            except OSError:
                pass
        return text

    @staticmethod
    def launch(binary, template, d, port, low, uid, gid, extra=""):
        import grp
        import pwd
        for probe_port in (port, port - 1):
            with socket.socket() as probe:
                # As proftpd binds: a port held only by connections in
                # TIME_WAIT (other suites leave thousands) is free for it.
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    probe.bind(("127.0.0.1", probe_port))
                except OSError as e:
                    ProFtpd.failures.append("port %d: %s" % (probe_port, e))
                    return None
        values = dict(PORT=port, PASSIVE_LOW=low, PASSIVE_HIGH=low + 20, RUN_USER=pwd.getpwuid(uid).pw_name,
                      RUN_GROUP=grp.getgrgid(gid).gr_name, DIR=d)
        with open(template) as f:
            conf = f.read()
        conf = filled(conf + extra, values)
        with open(os.path.join(d, "proftpd.conf"), "w") as f:
            f.write(conf)
        log = open(os.path.join(d, "stdout.log"), "ab")
        proc = subprocess.Popen([binary, "-n", "-q", "-c", os.path.join(d, "proftpd.conf")], stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if greeted(proc, port, b"VelkFTP test server"):
            return proc, port
        ProFtpd.failures.append("port %d: %s" % (port, "exit %s" % proc.returncode if proc.poll() is not None
                                                 else "no greeting within 10 s"))
        proc.kill()
        proc.wait(5)
        return None


# ---- fixtures -------------------------------------------------------------

def pattern(size, seed):
    rng = random.Random(seed)
    head = bytes(range(256)) + b"\r\n\n\r\x1a\x00"
    return head + bytes(rng.getrandbits(8) for _ in range(size - len(head)))


def make_fixtures(top):
    root = os.path.join(top, "server root")
    os.makedirs(os.path.join(root, "sub"))
    down = pattern(DOWN_SIZE, 1)
    with open(os.path.join(root, "down.bin"), "wb") as f:
        f.write(down)
    text = b"first line\r\nsecond line\r\nthird\r\n"
    with open(os.path.join(root, "text.txt"), "wb") as f:
        f.write(text)
    with open(os.path.join(root, "sub", "inner.txt"), "wb") as f:
        f.write(b"inner\r\n")
    up = pattern(200001, 2)
    locals_ = {}
    for name in ("vbs", "js", "exe"):
        d = os.path.join(top, "local " + name)
        os.makedirs(d)
        for file, data in (("up.bin", up), ("text.txt", text), ("keep.bin", b"keep me"), (JP + ".txt", text)):
            with open(os.path.join(d, file), "wb") as f:
                f.write(data)
        locals_[name] = d
    return root, locals_, down, up, text


def server_and_local(base, root_name, served, local_files):
    """base/ROOT_NAME for the server and base/local for the script, each
    holding its files (name: bytes); returns both paths."""
    root, local = os.path.join(base, root_name), os.path.join(base, "local")
    for where, files in ((root, served), (local, local_files)):
        os.makedirs(where)
        for name, data in files.items():
            with open(os.path.join(where, name), "wb") as f:
                f.write(data)
    return root, local


def vbs_expectations(root, local, drive_c, up, down, text):
    """What session.vbs leaves on the server and on the local disk."""
    return [
        (os.path.join(root, "vbs_up_passive.bin"), up), (os.path.join(root, "vbs_up_skipped.bin"), up),
        (os.path.join(root, "vbs_up_active.bin"), up), (os.path.join(root, "vbs_express_active.bin"), up),
        (os.path.join(root, "vbs_express_passive.bin"), up), (os.path.join(root, "vbs_moved.bin"), up),
        (os.path.join(root, "vbs_safe_up.bin"), up), (os.path.join(local, "safe_down.bin"), down),
        (os.path.join(local, "safe_express.bin"), down),
        # Servers keep ASCII uploads in their own line-end form.
        (os.path.join(root, "vbs_express_text.txt"), text.replace(b"\r\n", b"\n")),
        (os.path.join(local, "down_passive.bin"), down), (os.path.join(local, "down.bin"), down),
        (os.path.join(local, "down_active.bin"), down), (os.path.join(local, "text_get.txt"), text),
        (os.path.join(local, "express_down.bin"), down), (os.path.join(local, "express_active.bin"), down),
        (os.path.join(local, "keep.bin"), b"keep me"), (os.path.join(drive_c, "down.bin"), down),
    ]


def check_files(label, top, expected):
    bad = []
    for path, data in expected:
        ok, why = same_file(path, data)
        if not ok:
            bad.append("%s: %s" % (os.path.relpath(path, top), why))
    record("%s: transferred files are byte-exact (%d files)" % (label, len(expected)), not bad, "; ".join(bad))


def same_file(path, data):
    try:
        with open(path, "rb") as f:
            got = f.read()
    except OSError as e:
        return False, str(e)
    if got == data:
        return True, ""
    return False, "%d bytes, sha %s, expected %d bytes" % (len(got), hashlib.sha1(got).hexdigest()[:10], len(data))


# ---- the steps ------------------------------------------------------------

def test_script(wine, name):
    """The file cscript runs for a test script: the script behind the
    checks of its language (checks.vbs or checks.js), joined in a file of
    this run (cscript has no include)."""
    joined = os.path.join(wine.scripts, name)
    if not os.path.exists(joined):
        os.makedirs(wine.scripts, exist_ok=True)
        with open(joined, "wb") as out:
            for part in ("checks" + os.path.splitext(name)[1], name):
                with open(os.path.join(HERE, part), "rb") as f:
                    out.write(f.read())
    return joined


def run_script(wine, arch, name, args, cwd, sentinel, server="pyftpdlib"):
    rc, text = wine.run(arch.program("cscript.exe", "//nologo", winpath(test_script(wine, name)), *args), cwd=cwd,
                        timeout=120)
    lines = [l for l in text.split("\n") if l.strip()]
    ended = bool(lines) and lines[-1].strip() == sentinel
    for l in lines:
        if l.startswith("FAIL"):
            print("    %s %s: %s" % (arch.name, name, l), flush=True)
    return record("%s %s against %s runs to its end and reports no failure" % (arch.name, name, server),
                  rc == 0 and ended, "exit %s, last line %r" % (rc, lines[-1] if lines else ""))


def probe(wine, arch, script):
    """(the error number of creating the object plus a late-bound call, the
    host's processor architecture) from this word size's script host."""
    rc, text = wine.run(arch.program("cscript.exe", "//nologo", winpath(os.path.join(HERE, script))))
    for line in text.split("\n"):
        words = line.split()
        if len(words) == 3 and words[0] == "PROBE":
            return int(words[1]), words[2]
    return None, "exit %s: %s" % (rc, text.strip()[-300:])


def demo(build):
    """Registers the module in a fresh prefix and shows demo.vbs talking to a
    local server."""
    top = tempfile.mkdtemp(prefix="wine-demo-", dir=build)
    wine = Wine(top)
    arch = Arch(build, module_bits(os.path.join(build, "VelkFTP.DLL")) or 32)
    servers = None
    try:
        print("Starting a private Wine prefix ...", flush=True)
        ok, detail = wine.boot()
        if not ok:
            print(detail)
            return 1
        module = winpath(arch.dll)
        rc, text = wine.run(arch.program("regsvr32.exe", module))
        print("%s regsvr32 %s: %s" % (arch.name, module, text.strip()), flush=True)
        root = os.path.join(top, "root")
        local = os.path.join(top, "local")
        os.makedirs(os.path.join(root, "pub"))
        os.makedirs(local)
        with open(os.path.join(root, "pub", "readme.txt"), "wb") as f:
            f.write(b"Hello from the server.\r\n")
        with open(os.path.join(local, "upload.bin"), "wb") as f:
            f.write(pattern(100000, 3))
        servers = Servers(root)
        print("FTP server on 127.0.0.1:%d (user %s)\n" % (servers.port, USER), flush=True)
        print("> cscript demo.vbs", flush=True)
        rc, text = wine.run(arch.program("cscript.exe", "//nologo", winpath(os.path.join(HERE, "demo.vbs")),
                                         "127.0.0.1", str(servers.port), USER, PASSWORD, winpath(local)),
                            cwd=local, timeout=60)
        print(text, flush=True)
        same = open(os.path.join(local, "upload.bin"), "rb").read() == open(os.path.join(root, "pub", "copy.bin"), "rb").read()
        print("uploaded copy identical: %s" % same)
        return 0 if rc == 0 and "DEMO-END" in text and same else 1
    finally:
        if servers:
            servers.stop()
        wine.stop()
        shutil.rmtree(top, ignore_errors=True)


class Registration:
    """Registers and unregisters the modules through the regsvr32 of their
    own word size and checks the registry of both views after each step."""

    def __init__(self, wine, arches):
        self.wine = wine
        self.arches = arches
        self.registered = {a.bits: False for a in arches}

    def check(self, step):
        """Each word size's test program reads its own view, knowing what is
        registered in the other."""
        args = []
        for bits in (32, 64):
            arch = next((a for a in self.arches if a.bits == bits), None)
            args += ["registered" if self.registered.get(bits) else "absent", arch.module if arch else "-"]
        state = ", ".join("%s %s" % (a.name, "registered" if self.registered[a.bits] else "not registered")
                          for a in self.arches)
        for arch in self.arches:
            if not os.path.exists(arch.tester):
                continue
            rc, text = self.wine.run(arch.test_program("registry", *args))
            record("registry of the %s view %s (%s)" % (arch.name, step, state),
                   rc == 0 and "REGISTRY-END" in text, text.strip()[-1500:])

    def regsvr32(self, arch, unregister, step):
        flags = ["/u", "/s"] if unregister else ["/s"]
        rc, text = self.wine.run(arch.program("regsvr32.exe", *(flags + [arch.module])))
        record("%s regsvr32 %s%s" % (arch.name, "/u " if unregister else "", step), rc == 0,
               "exit %s %s" % (rc, text))
        self.registered[arch.bits] = not unregister

    def register(self, arch, step="registers"):
        self.regsvr32(arch, False, step)

    def plant_earlier_version(self, arch):
        """The entry an earlier release (library 1.0) left for this module."""
        rc, text = self.wine.run(arch.test_program("plant-earlier", arch.module))
        record("%s: an earlier library version's entry naming the module planted" % arch.name,
               rc == 0 and "PLANT-END" in text, text.strip()[-500:])

    def unregister(self, arch, step="unregisters"):
        self.regsvr32(arch, True, step)

    def hosts_find_only_registered(self, step):
        """Each word size's script host creates the object exactly when its
        own build is registered; otherwise the "cannot create object" error
        (VBScript 429, JScript 800A01AD)."""
        for arch in self.arches:
            for script in ("probe.vbs", "probe.js"):
                number, machine = probe(self.wine, arch, script)
                want = 0 if self.registered[arch.bits] else 429
                expect_machine = "AMD64" if arch.bits == 64 else "x86"
                record("%s %s %s: %s" % (arch.name, script, step, "creates and calls the object" if want == 0 else
                                         "cannot create the object (429)"),
                       number == want and machine == expect_machine,
                       "error %s, host %s" % (number, machine))


def registration_steps(wine, arches, top):
    """Every register and unregister step, one word size at a time and
    both side by side; leaves every module registered."""
    for arch in arches:
        # The module sits in a directory whose name holds a quote and a
        # space: the registration script must get the path intact.
        moddir = os.path.join(top, "it's here", arch.key)
        os.makedirs(moddir)
        shutil.copy(arch.dll, moddir)
        arch.module = winpath(os.path.join(moddir, "VelkFTP.DLL"))
        record("%s test program was built" % arch.name, os.path.exists(arch.tester), arch.tester)
    reg = Registration(wine, arches)
    reg.check("before registration: no keys of the class")
    for arch in arches:
        reg.plant_earlier_version(arch)
        reg.register(arch)
        reg.check("after the %s module registered over an earlier version's entry" % arch.name)
        reg.register(arch, "registers a second time")
        reg.check("after registering it twice: one set of keys")
    if len(arches) > 1:
        reg.hosts_find_only_registered("with both registered")
        # Each unregistered while the other stays: the other keeps its
        # class, its type-library entry and the shared program identifiers.
        first, second = arches
        for leaving, staying in ((first, second), (second, first)):
            reg.unregister(leaving)
            reg.check("after the %s module unregistered, the %s one staying" % (leaving.name, staying.name))
            reg.hosts_find_only_registered("with only the %s module registered" % staying.name)
            reg.register(leaving, "registers again")
    for arch in arches:
        reg.unregister(arch)
        reg.check("after the %s module unregistered" % arch.name)
    for arch in arches:
        reg.unregister(arch, "on an unregistered module succeeds")
    reg.check("after unregistering everything: keys gone, CLSID kept")
    for arch in arches:
        beyond_code_page(wine, arch, top)
    reg.check("after the copies beyond the code page came and went: keys gone, CLSID kept")
    for arch in arches:
        reg.register(arch, "registers again for the sessions")
    reg.check("with every module registered for the sessions")
    return reg


def beyond_code_page(wine, arch, top):
    """modpath.js: a copy of the module in a directory named beyond the
    ANSI code page, registered, its registry paths checked, the object
    created and called, and unregistered, from this word size's host."""
    parent = os.path.join(top, arch.key + "-beyond")
    os.makedirs(parent)
    rc, text = wine.run(arch.program("cscript.exe", "//nologo", winpath(os.path.join(HERE, "modpath.js")),
                                     winpath(arch.dll), winpath(parent), arch.system, arch.key), cwd=parent)
    lines = [l.strip() for l in text.split("\n") if l.strip()]
    acp = next((l.split()[1] for l in lines if l.startswith("ACP ")), "?")
    failures = [l for l in lines if l.startswith("FAIL")]
    for l in failures:
        print("    %s modpath.js: %s" % (arch.name, l), flush=True)
    record("%s module in a directory named beyond the ANSI code page %s: registered with its exact path, "
           "created, called and unregistered" % (arch.name, acp),
           rc == 0 and lines[-1:] == ["MODPATH-JS-END"] and not failures,
           "exit %s, last line %r" % (rc, lines[-1] if lines else ""))


def sessions(wine, reg, servers, arch, top):
    """The script sessions of one word size against pyftpdlib and proftpd,
    what reached the server and the disk, and the test program."""
    base = os.path.join(top, arch.key)
    os.makedirs(base)
    root, local, down, up, text_data = make_fixtures(base)
    drive_c = os.path.join(wine.prefix, "drive_c")
    # The one file a session leaves outside its own directories: each
    # session must write it anew.
    stray = os.path.join(drive_c, "down.bin")
    if os.path.exists(stray):
        os.remove(stray)
    servers.use_root(root)
    port = str(servers.port)

    run_script(wine, arch, "session.vbs",
               ["127.0.0.1", port, servers.on21, USER, PASSWORD, winpath(local["vbs"])],
               local["vbs"], "SESSION-VBS-END")
    run_script(wine, arch, "session.js", ["127.0.0.1", port, USER, PASSWORD, winpath(local["js"])],
               local["js"], "SESSION-JS-END")

    # What reached the server and the disk, byte for byte.
    check_files("%s pyftpdlib" % arch.name, top, vbs_expectations(root, local["vbs"], drive_c, up, down, text_data) + [
        (os.path.join(root, "js_up_true.bin"), up), (os.path.join(root, "js_up_zero.bin"), up),
        (os.path.join(root, "js_express.bin"), up),
        (os.path.join(local["js"], "down_real.bin"), down), (os.path.join(local["js"], "down.bin"), down),
        (os.path.join(local["js"], "express_down.bin"), down),
        (os.path.join(local["js"], "keep.bin"), b"keep me"),
    ])
    # The same VBScript session against a server written in C.
    proroot = os.path.join(base, "proftpd root")
    os.makedirs(os.path.join(proroot, "sub"))
    shutil.copy(os.path.join(root, "down.bin"), proroot)
    shutil.copy(os.path.join(root, "text.txt"), proroot)
    shutil.copy(os.path.join(root, "sub", "inner.txt"), os.path.join(proroot, "sub"))
    prolocal = os.path.join(base, "local proftpd")
    shutil.copytree(local["exe"], prolocal)
    if os.path.exists(stray):
        os.remove(stray)
    started = ProFtpd.start(base, proroot)
    if record("%s proftpd starts" % arch.name, started is not None, ProFtpd.log_tail(base)):
        proc, proport = started
        try:
            run_script(wine, arch, "session.vbs", ["127.0.0.1", str(proport), servers.on21,
                                                   USER, PASSWORD, winpath(prolocal)],
                       prolocal, "SESSION-VBS-END", "proftpd")
        finally:
            proc.terminate()
            proc.wait(10)
        check_files("%s proftpd" % arch.name, top, vbs_expectations(proroot, prolocal, drive_c, up, down, text_data))

    record("%s wrong password uploads nothing" % arch.name,
           not os.path.exists(os.path.join(root, "vbs_express_denied.bin")))
    residue = [n for d in (local["vbs"], local["js"]) for n in os.listdir(d) if n.endswith(".part")]
    record("%s no temporary download files are left" % arch.name, not residue, ", ".join(residue))

    expect_modes = [
        ("STOR vbs_up_passive.bin", "PASV", "I"), ("STOR vbs_up_skipped.bin", "PORT", "I"),
        ("STOR vbs_up_active.bin", "PORT", "I"),
        ("STOR vbs_express_active.bin", "PORT", "I"), ("STOR vbs_express_passive.bin", "PASV", "I"),
        ("STOR vbs_express_text.txt", "PASV", "A"),
        ("STOR js_up_true.bin", "PASV", "I"), ("STOR js_up_zero.bin", "PORT", "I"),
        ("STOR js_express.bin", "PASV", "I"),
    ]
    bad = []
    for command, data, kind in expect_modes:
        got_data, got_kind = Servers.data_command_before(command)
        if got_data is None or (data and got_data != data) or (kind and got_kind != kind):
            bad.append("%s: %s/TYPE %s, expected %s/TYPE %s" % (command, got_data, got_kind, data, kind))
    record("%s passive, active and representation type as asked" % arch.name, not bad, "; ".join(bad))
    if bad:
        print("    server's command log:\n" + "\n".join("    %d %s" % c for c in LoggingHandler.commands))

    if os.path.exists(arch.tester):
        test_program(wine, arch, root, local, port, up, down)
        # The test program left only its own build's library entry.
        for other in reg.arches:
            reg.register(other, "registers again after the type-library test")


@contextlib.contextmanager
def python_server(arch, base, what, script, *args):
    """tests/servers/SCRIPT ARGS with its port file in base, for the length
    of the with block: yields (process, port); port is None, and the failure
    recorded, when it did not start."""
    port_file = os.path.join(base, "port")
    with open(os.path.join(base, "server.log"), "wb") as log:
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests", "servers", script)] +
                                  list(args) + ["--port-file", port_file], stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 10
            while not os.path.exists(port_file) and time.time() < deadline and server.poll() is None:
                time.sleep(0.05)
            port = None
            if record("%s %s starts" % (arch.name, what), os.path.exists(port_file), "see " + base):
                with open(port_file) as f:
                    port = f.read().strip()
            yield server, port
        finally:
            try:
                os.kill(server.pid, signal.SIGCONT)  # a paused one must be able to end
            except OSError:
                pass
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(10)


def test_certificate(arch, base):
    """A self-signed certificate for 127.0.0.1 in base: (certificate, key,
    SHA-256 fingerprint), or None when it cannot be made."""
    cert, key = os.path.join(base, "server.pem"), os.path.join(base, "server.key")
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                          capture_output=True, text=True)
    printed = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                             capture_output=True, text=True).stdout
    fingerprint = printed.strip().split("=", 1)[-1]
    if not record("%s TLS: a test certificate is made in %s" % (arch.name, os.path.basename(base)),
                  made.returncode == 0 and len(fingerprint) == 95, made.stderr[-300:]):
        return None
    return cert, key, fingerprint


def tls_refused_upload(wine, arch, top):
    """tls_refused.vbs against a server that answers STOR with 552 and keeps
    the data connection open without reading it: the upload must end, with
    the sends that could not go out never waiting for that server."""
    base = os.path.join(top, arch.key + "-tls-refused")
    os.makedirs(base)
    made = test_certificate(arch, base)
    if not made:
        return
    cert, key, fingerprint = made
    # More than the socket buffers of both ends hold.
    upload = os.path.join(base, "up.bin")
    with open(upload, "wb") as f:
        f.write(pattern(24 << 20, 7))
    with python_server(arch, base, "TLS fault server", "tls_fault_server.py", "--cert", cert, "--key", key) as (_, port):
        if port is None:
            return
        run_script(wine, arch, "tls_refused.vbs", ["127.0.0.1", port, fingerprint, winpath(upload)], base,
                   "TLS-REFUSED-VBS-END", "a TLS server that refuses the upload and stops reading")


def openssl(*args):
    made = subprocess.run(["openssl"] + list(args), capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], made.stderr[-300:]))
    return made.stdout


def signed_certificates(base):
    """A test CA in base and certificates it signed, each {name: (certificate,
    key, SHA-256 fingerprint)}, one key for all: "address" for IP:127.0.0.1
    and IP:::1 only, "elsewhere" for the name elsewhere.invalid only, "name"
    for localhost, "partial" for the partial wildcard l*host; and "self",
    self-signed for 127.0.0.1."""
    key = os.path.join(base, "key.pem")
    ca, ca_key = os.path.join(base, "ca.pem"), os.path.join(base, "ca.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=VelkFTP Wine test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("genrsa", "-out", key, "2048")
    made = {}
    for name, subject, alt in (("address", "127.0.0.1", "IP:127.0.0.1,IP:::1"),
                               ("elsewhere", "elsewhere.invalid", "DNS:elsewhere.invalid"),
                               ("name", "localhost", "DNS:localhost"),
                               ("partial", "localhost", "DNS:l*host")):
        request, cert, ext = (os.path.join(base, name + s) for s in (".csr", ".pem", ".ext"))
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % alt)
        openssl("req", "-new", "-key", key, "-subj", "/CN=" + subject, "-out", request)
        openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                "-extfile", ext, "-out", cert)
        made[name] = cert
    made["self"] = os.path.join(base, "self.pem")
    openssl("req", "-x509", "-key", key, "-out", made["self"], "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1")
    out = {}
    for name, cert in made.items():
        printed = openssl("x509", "-in", cert, "-noout", "-fingerprint", "-sha256")
        out[name] = (cert, key, printed.strip().split("=", 1)[-1])
    return ca, out


def tls_trust(wine, arch, top):
    """tls_trust.vbs once per case, each against a tls_fault_server.py of its
    own: which certificates Schannel's side accepts (a chain to a root the
    test adds, an address as an address, a pin as the one certificate), and
    what fails before or after the handshake, with its reason."""
    base = os.path.join(top, arch.key + "-tls-trust")
    os.makedirs(base)
    try:
        ca, certs = signed_certificates(base)
    except RuntimeError as e:
        record("%s TLS: test certificates are made" % arch.name, False, str(e))
        return
    rc, text = wine.run(arch.test_program("trust-root", winpath(ca)))
    if not record("%s TLS: the test CA goes into the user's root store" % arch.name,
                  rc == 0 and "TRUST-END" in text, text.strip()[-300:]):
        return
    address = certs["address"]
    pin = address[2]
    other = certs["self"][2]
    cases = [
        # (what, server certificate, server options, Connect's host, Security, pin,
        #  [result, text, LastErrorCode, command, reply, file, reason]: as tls_trust.vbs takes them)
        ("an address is checked against the certificate's IP entries", address, [], "127.0.0.1", 1, "-",
         ["1", "-", "-", "SITE SNI", "SNI: none"]),
        ("[::1] is checked as an address and sent as no name", address, ["--host", "::1"], "[::1]", 1, "-",
         ["1", "-", "-", "SITE SNI", "SNI: none"]),
        ("a name is checked against the certificate's names and sent as SNI", certs["name"], [], "localhost", 1, "-",
         ["1", "-", "-", "SITE SNI", "SNI: localhost"]),
        ("a partial wildcard matches no name", certs["partial"], [], "localhost", 1, "-", ["0", "mismatch", "8"]),
        ("a certificate for a name only is refused for an address", certs["elsewhere"], [], "127.0.0.1", 1, "-",
         ["0", "not valid for the address 127.0.0.1", "8"]),
        ("a pin refuses a certificate the system trusts", address, [], "127.0.0.1", 1, other,
         ["0", "it has SHA-256 fingerprint %s, the pin is %s" % (pin, other), "8"]),
        ("a pinned certificate is taken on the pin alone", certs["elsewhere"], [], "127.0.0.1", 1,
         certs["elsewhere"][2], ["1", "-", "-"]),
        ("clear text after the 234 fails before the handshake", address, ["--inject-after-auth"], "127.0.0.1", 1,
         pin, ["0", "in clear after its reply to AUTH TLS", "8"]),
        ("a renegotiation is refused", address, ["--renegotiate", certs["self"][0]], "127.0.0.1", 1, pin,
         ["0", "asked to renegotiate TLS, which is refused", "8"]),
        ("a refused data handshake gives the server's reply", address, [], "127.0.0.1", 1, pin,
         ["1", "-", "8", "NOOP", "200", "reuse", "522 SSL connection failed: session reuse required"]),
        ("implicit TLS against a clear-text greeting says so", address, [], "127.0.0.1", 2, pin,
         ["0", "perhaps it expects explicit TLS (Security = 1)", "8"]),
        ("a pin without TLS fails before connecting", None, [], "127.0.0.1", 0, pin, ["0", "Security is 0", "2"]),
    ]
    for number, (what, cert, options, host, security, trusted, expect) in enumerate(cases):
        where = os.path.join(base, "case%d" % number)
        os.makedirs(where)
        if cert is None:
            run_script(wine, arch, "tls_trust.vbs", [host, "9", str(security), trusted] + expect, where,
                       "TLS-TRUST-VBS-END", what)
            continue
        with python_server(arch, where, "TLS fault server (%s)" % what, "tls_fault_server.py", "--cert", cert[0],
                           "--key", cert[1], *options) as (_, port):
            if port is None:
                continue
            run_script(wine, arch, "tls_trust.vbs", [host, port, str(security), trusted] + expect, where,
                       "TLS-TRUST-VBS-END", what)


def tls_session(wine, arch, top):
    """tls_session.vbs against proftpd with mod_tls (TLS required on control
    and data) and a self-signed certificate that the script pins; the files
    it moved, byte for byte."""
    made = tls_fixture(arch, top, "tls", "server root", 3)
    if not made:
        return
    base, root, local, down, up, (cert, key, fingerprint) = made
    # Wine's Schannel (GnuTLS underneath) keeps no session cache, so its
    # data connections cannot resume the control connection's session as
    # Windows' own does; this server lets them start afresh.
    extra = ("\nModulePath /usr/lib/proftpd\nLoadModule mod_tls.c\nTLSEngine on\nTLSRequired on\n"
             "TLSProtocol TLSv1.2 TLSv1.3\nTLSVerifyClient off\nTLSLog @DIR@/tls.log\n"
             "TLSOptions NoSessionReuseRequired\n"
             "TLSRSACertificateFile %s\nTLSRSACertificateKeyFile %s\n" % (cert, key))
    started = ProFtpd.start(base, root, extra, "proftpd-tls")
    if not record("%s proftpd with TLS starts" % arch.name, started is not None, "see %s/proftpd-tls" % base):
        return
    proc, port = started
    try:
        run_script(wine, arch, "tls_session.vbs", ["127.0.0.1", str(port), USER, PASSWORD, fingerprint,
                                                   winpath(local)], local, "TLS-SESSION-VBS-END", "proftpd with TLS")
    finally:
        proc.terminate()
        proc.wait(10)
    check_tls_files("%s proftpd with TLS" % arch.name, top, "tls", root, local, up, down)


def tls_fixture(arch, top, name, root_name, seed):
    """top/ARCH-NAME with a server root holding down.bin, a local directory
    holding up.bin (patterns from seed and seed + 1) and a test certificate:
    (base, root, local, down, up, (certificate, key, fingerprint)), or None."""
    base = os.path.join(top, arch.key + "-" + name)
    down, up = pattern(DOWN_SIZE, seed), pattern(200001, seed + 1)
    root, local = server_and_local(base, root_name, {"down.bin": down}, {"up.bin": up})
    made = test_certificate(arch, base)
    return made and (base, root, local, down, up, made)


def check_tls_files(label, top, prefix, uploads, local, up, down):
    """What a TLS session script moved: PREFIX_up_passive, _up_active and
    _express_up into uploads, the three downloads likewise into local."""
    check_files(label, top, [(os.path.join(where, "%s_%s.bin" % (prefix, name)), data)
                             for where, way, data in ((uploads, "up", up), (local, "down", down))
                             for name in (way + "_passive", way + "_active", "express_" + way)])


def start_vsftpd(base, root, cert, key, reuse):
    """vsftpd from build-peers/ (scripts/unpack-peers) on free ports with
    tests/servers/vsftpd.conf.in, anonymous, TLS required: (process, port),
    or None with the reason recorded in base/start.log."""
    peers = os.path.join(SOURCE, "build-peers", "root")
    binary = os.path.join(peers, "usr", "sbin", "vsftpd")
    if not os.path.exists(binary):
        with open(os.path.join(base, "start.log"), "w") as f:
            f.write("%s is missing: run scripts/unpack-peers\n" % binary)
        return None
    os.makedirs(os.path.join(base, "empty"))
    os.makedirs(os.path.join(root, "up"))
    import pwd
    daemon = pwd.getpwnam("daemon")
    os.chown(os.path.join(root, "up"), daemon.pw_uid, daemon.pw_gid)
    os.chmod(root, 0o755)
    with open(os.path.join(SOURCE, "tests", "servers", "vsftpd.conf.in")) as f:
        template = f.read()
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(
        os.path.join(peers, d) for d in ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu")))
    for attempt in range(5):
        port = random.randrange(10001, 20000)
        low = random.randrange(20000, 32000)
        values = dict(PORT=port, PASSIVE_LOW=low, PASSIVE_HIGH=low + 20, ROOT=root, DIR=base, CERT=cert, KEY=key,
                      REUSE="YES" if reuse else "NO")
        conf = filled(template, values)
        path = os.path.join(base, "vsftpd.conf")
        with open(path, "w") as f:
            f.write(conf)
        # vsftpd wants its configuration to belong to the user who runs it.
        os.chmod(path, 0o600)
        log = open(os.path.join(base, "start.log"), "ab")
        proc = subprocess.Popen([binary, path], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env)
        if greeted(proc, port, b"vsFTPd"):
            return proc, port
        proc.kill()
        proc.wait(5)
    return None


def vsftpd_session(wine, arch, top):
    """vsftpd_tls.vbs against vsftpd with TLS, which waits for the client's
    close alert on each data connection before it sends 226; the files it
    moved, byte for byte."""
    if os.geteuid() != 0:
        print("note: vsftpd changes to its anonymous user, which needs root; its session is skipped", flush=True)
        return
    made = tls_fixture(arch, top, "vsftpd", "root", 5)
    if not made:
        return
    base, root, local, down, up, (cert, key, fingerprint) = made
    # Wine's Schannel cannot resume the control connection's session (see
    # tls_session).
    started = start_vsftpd(base, root, cert, key, reuse=False)
    if not record("%s vsftpd with TLS starts" % arch.name, started is not None, "see %s/start.log" % base):
        return
    proc, port = started
    try:
        run_script(wine, arch, "vsftpd_tls.vbs", ["127.0.0.1", str(port), fingerprint, winpath(local)], local,
                   "VSFTPD-TLS-VBS-END", "vsftpd with TLS")
    finally:
        proc.terminate()
        proc.wait(10)
    check_tls_files("%s vsftpd with TLS" % arch.name, top, "vs", os.path.join(root, "up"), local, up, down)


def paused_download(wine, arch, top):
    """timeout.vbs: a one-shot download with Timeout set from a real server
    (pyftpdlib, paced so the file takes seconds) that is stopped with
    SIGSTOP while the data flows. The call must end within the limit of the
    pause, with LastError naming the data wait."""
    limit, margin = 3, 3.0
    base = os.path.join(top, arch.key + "-paused")
    root, local = server_and_local(base, "root", {"stall.bin": pattern(2000000, 9)}, {})
    with python_server(arch, base, "paced pyftpdlib", "pyftpd_server.py", "--root", root, "--user", USER,
                       "--password", PASSWORD, "--throttle", "200000") as (server, port):
        if port is None:
            return
        paused = {}

        def pause():
            # Logon and the first data take well under this; the file needs 10 s.
            time.sleep(2.5)
            os.kill(server.pid, signal.SIGSTOP)
            paused["at"] = time.time()

        pauser = threading.Thread(target=pause)
        pauser.start()
        run_script(wine, arch, "timeout.vbs", ["127.0.0.1", port, USER, PASSWORD, str(limit), winpath(local)],
                   local, "TIMEOUT-VBS-END", "pyftpdlib paused mid-data")
        ended = time.time()
        pauser.join()
        took = ended - paused.get("at", ended)
        record("%s one-shot download ends within Timeout of the pause (%.1f s after it, limit %d s)"
               % (arch.name, took, limit), "at" in paused and took < limit + margin, "%.1f s" % took)


def hostile_waits(wine, arch, top):
    """hostile.vbs against tests/servers/hostile_server.py: a handshake one
    byte at a time (a session and a one-shot download) and a data connection
    held open after the close alerts, each ending within Timeout."""
    limit, margin = 3, 3
    base = os.path.join(top, arch.key + "-hostile")
    local = os.path.join(base, "local")
    os.makedirs(local)
    with open(os.path.join(local, "up.bin"), "wb") as f:
        f.write(pattern(300000, 8))
    made = test_certificate(arch, base)
    if not made:
        return
    cert, key, fingerprint = made
    slow_base, held_base = os.path.join(base, "slow"), os.path.join(base, "held")
    os.makedirs(slow_base)
    os.makedirs(held_base)
    with python_server(arch, slow_base, "slow-handshake server", "hostile_server.py", "--mode", "slow-handshake",
                       "--cert", cert, "--key", key) as (_, slow_port), \
            python_server(arch, held_base, "held-after-alert server", "hostile_server.py", "--mode",
                          "held-after-alert", "--cert", cert, "--key", key) as (_, held_port):
        if slow_port is None or held_port is None:
            return
        run_script(wine, arch, "hostile.vbs", ["127.0.0.1", slow_port, held_port, fingerprint, str(limit),
                                               str(margin), winpath(local)], local, "HOSTILE-VBS-END",
                   "servers that hold each wait")
    record("%s no partial file after the slow one-shot handshake" % arch.name,
           not os.path.exists(os.path.join(local, "never.bin")))


def ipv6_session(wine, arch, top):
    """ipv6.vbs against pyftpdlib listening on ::1 only; the files it moved,
    byte for byte."""
    base = os.path.join(top, arch.key + "-ipv6")
    down, up = pattern(DOWN_SIZE, 5), pattern(100003, 6)
    root, local = server_and_local(base, "root", {"down.bin": down}, {"up.bin": up})
    with python_server(arch, base, "pyftpdlib on ::1", "pyftpd_server.py", "--root", root, "--user", USER,
                       "--password", PASSWORD, "--host", "::1") as (_, port):
        if port is None:
            return
        run_script(wine, arch, "ipv6.vbs", ["::1", port, USER, PASSWORD, winpath(local)], local, "IPV6-VBS-END",
                   "pyftpdlib on ::1")
    check_files("%s pyftpdlib on ::1" % arch.name, top, [
        (os.path.join(root, "v6_up_passive.bin"), up), (os.path.join(root, "v6_up_active.bin"), up),
        (os.path.join(local, "v6_down_passive.bin"), down), (os.path.join(local, "v6_down_active.bin"), down),
        (os.path.join(local, "v6_express_plain.bin"), down), (os.path.join(local, "v6_express_engine.bin"), down)])


def batch_session(wine, servers, arch, top):
    """batch.vbs against the suite's pyftpdlib with Connections = 2; the
    files each batch moved, byte for byte, and what it left alone."""
    base = os.path.join(top, arch.key + "-batch")
    pub = {"x.dat": pattern(100000, 11), "y.dat": pattern(70001, 12), "readme.txt": b"read me\r\n",
           "deep/z.dat": pattern(50000, 13)}
    out = {"a.csv": b"1,2\r\n", "b c.csv": pattern(30000, 14), "d.csv": b"", "notes.txt": b"not a csv"}
    site = {"index.html": b"<p>home</p>\n", "img/logo.bin": pattern(40000, 15)}
    move = {"m1.dat": pattern(60000, 16), "m2.dat": b"small\r\n"}
    moveout = {"u1.txt": pattern(20000, 17), "u2.txt": b"", "keep.csv": b"not a .txt"}
    root, local = os.path.join(base, "root"), os.path.join(base, "local")
    for where, files in ((os.path.join(root, "pub"), pub), (os.path.join(root, "site"), {"stale.bin": b"old"}),
                         (os.path.join(local, "out"), out), (os.path.join(local, "site"), site),
                         (os.path.join(root, "move"), move), (os.path.join(local, "moveout"), moveout)):
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(where, name)), exist_ok=True)
            with open(os.path.join(where, name), "wb") as f:
                f.write(data)
    os.makedirs(os.path.join(local, "blocked", "y.dat"))
    os.makedirs(os.path.join(root, "move", "sub"))
    servers.use_root(root)
    for script in ("batch.vbs", "batch.js"):
        run_script(wine, arch, script, ["127.0.0.1", str(servers.port), USER, PASSWORD, winpath(local)], local,
                   script.replace(".", "-").upper() + "-END")
    expected = [(os.path.join(root, "in", n), out[n]) for n in ("a.csv", "b c.csv", "d.csv")]
    expected += [(os.path.join(local, "got", n), pub[n]) for n in ("x.dat", "y.dat")]
    expected += [(os.path.join(local, d, n), data) for d in ("tree", "mirror", "js_tree") for n, data in pub.items()]
    expected += [(os.path.join(root, "js_in", n), out[n]) for n in ("a.csv", "d.csv")]
    expected += [(os.path.join(local, "blocked", "x.dat"), pub["x.dat"])]
    expected += [(os.path.join(root, "site", n), data) for n, data in site.items()]
    expected += [(os.path.join(local, "moved", n), data) for n, data in move.items()]
    expected += [(os.path.join(root, "movein", n), moveout[n]) for n in ("u1.txt", "u2.txt")]
    check_files("%s batches over two connections" % arch.name, top, expected)
    remaining = sorted(os.listdir(os.path.join(root, "move"))) + sorted(os.listdir(os.path.join(local, "moveout")))
    record("%s moving batches remove each source that arrived, and nothing else" % arch.name,
           remaining == ["sub", "keep.csv"], ", ".join(remaining))
    left = [p for p in (os.path.join(root, "in", "notes.txt"), os.path.join(root, "site", "stale.bin"),
                        os.path.join(root, "js_in", "b c.csv")) if os.path.exists(p)]
    record("%s batches leave what they did not match and delete the extra" % arch.name,
           not left and os.path.isdir(os.path.join(local, "blocked", "y.dat")), ", ".join(left))
    logons = {session for session, line in LoggingHandler.commands if line.startswith("PASS ")}
    record("%s batches log on more than one connection (%d sessions)" % (arch.name, len(logons)), len(logons) > 1)


ODD_NAMES = ["CON", "nul.txt", "COM1", "a:b", "x.", "...", ".. ", "q<r>", 'd"q', "p|q", "s*t", "w?"]


def names_session(wine, servers, arch, top):
    """names.js: batches of local names beyond ASCII (one beyond the ANSI
    code page) against pyftpdlib (UTF-8) and against proftpd without UTF8
    (names as bytes; a name in the code page's bytes); listed names Windows would read as
    another file, a device or a stream are written nowhere; and the test
    program's checks of the name mapping itself."""
    rc, text = wine.run(arch.test_program("names"))
    for l in text.split("\n"):
        if l.startswith("FAIL") or l.startswith("note"):
            print("    %s velkftp_wintest names: %s" % (arch.name, l), flush=True)
    record("%s listed names map to local ones, local names to wire names" % arch.name,
           rc == 0 and "NAMES-END" in text, "exit %s; %s" % (rc, text.strip()[-800:]))

    base = os.path.join(top, arch.key + "-names")
    root, local = os.path.join(base, "root"), os.path.join(base, "local")
    named = {"caf\u00e9.txt": b"caf\xc3\xa9\r\n", JP_CSV: b"1,2,3\r\n" * 50}
    for where, files in ((os.path.join(local, "names"), named), (os.path.join(local, "case"), {"report.txt": b"old"}),
                         (os.path.join(root, "case"), {"Report.txt": b"the server's report"}),
                         (os.path.join(root, "odd"), dict({n: b"odd" for n in ODD_NAMES}, **{"good.txt": b"good"}))):
        os.makedirs(where)
        for name, data in files.items():
            with open(os.path.join(where, name), "wb") as f:
                f.write(data)
    servers.use_root(root)
    run_script(wine, arch, "names.js", ["127.0.0.1", str(servers.port), USER, PASSWORD, winpath(local), "utf8"],
               local, "NAMES-JS-END")
    expected = [(os.path.join(root, d, n), data) for d in ("put", "sync") for n, data in named.items()]
    expected += [(os.path.join(local, d, n), data) for d in ("fresh", "pattern", "back") for n, data in named.items()]
    expected += [(os.path.join(root, "Donn\u00e9es", n), data) for n, data in named.items()]
    check_files("%s names beyond ASCII reach pyftpdlib in UTF-8 and come back" % arch.name, top, expected)
    def names_in(d):
        return sorted(os.listdir(d)) if os.path.isdir(d) else None
    extra = sorted(set(names_in(os.path.join(root, "sync")) or []) - set(named))
    written = {d: names_in(os.path.join(local, d)) for d in ("odd", "odd2")}
    case = names_in(os.path.join(local, "case")) or []
    ok, why = same_file(os.path.join(local, "case", case[0]), b"the server's report") if len(case) == 1 else (False, "")
    record("%s a remote name in another case replaces the local file and deletes nothing" % arch.name,
           ok and names_in(os.path.join(root, "case")) == ["Report.txt"], "%r %s" % (case, why))
    record("%s names the system would misread are written nowhere; only good.txt is" % arch.name,
           not extra and written == {"odd": ["good.txt"], "odd2": ["good.txt"]}, "%r %r" % (extra, written))

    raw_root, raw_local = os.path.join(base, "raw-root"), os.path.join(base, "raw-local")
    os.makedirs(os.path.join(raw_root, "raw"))
    os.makedirs(os.path.join(raw_local, "names"))
    for name, data in named.items():
        with open(os.path.join(raw_local, "names", name), "wb") as f:
            f.write(data)
    with open(os.path.join(raw_root.encode(), b"raw", b"caf\xe9.txt"), "wb") as f:
        f.write(b"code page bytes")
    # Without its LANG and UTF8 features.
    started = ProFtpd.start(base, raw_root, "\nLangEngine off\n")
    if not record("%s proftpd for names as bytes starts" % arch.name, started is not None, ProFtpd.log_tail(base)):
        return
    proc, port = started
    try:
        run_script(wine, arch, "names.js", ["127.0.0.1", str(port), USER, PASSWORD, winpath(raw_local), "raw"],
                   raw_local, "NAMES-JS-END", "proftpd")
    finally:
        proc.terminate()
        proc.wait(10)
    on_server = sorted(os.listdir(os.path.join(raw_root.encode(), b"raw")))
    ok, why = same_file(os.path.join(raw_local, "raw", "caf\u00e9.txt"), b"code page bytes")
    record("%s a name in the code page's bytes is fetched once, kept, and not sent back" % arch.name,
           ok and on_server == [b"caf\xe9.txt"], "%s %r" % (why, on_server))
    put = os.path.join(raw_root.encode(), b"put")
    sent = sorted(os.listdir(put)) if os.path.isdir(put) else None
    ok, why = same_file(os.path.join(put, b"caf\xe9.txt"), named["caf\u00e9.txt"])
    top_level = sorted(os.listdir(raw_root.encode()))
    record("%s without UTF8 a name goes in the code page, one beyond it nowhere" % arch.name,
           ok and sent == [b"caf\xe9.txt"] and top_level == [b"put", b"raw"], "%s %r %r" % (why, sent, top_level))


def batch_active(wine, arch, top):
    """batch.js with every data connection opened by the server (PORT),
    against proftpd: pyftpdlib's single loop now and then never completes
    one of two PORT connections made at once ("421 Active data channel
    timed out", or a transfer it stops feeding until its own 421), whoever
    the client is (the native build and Python's ftplib meet it too), so
    the passive batches above use it and this one does not."""
    base = os.path.join(top, arch.key + "-batch-active")
    pub = {"x.dat": pattern(100000, 21), "y.dat": pattern(70001, 22), "readme.txt": b"read me\r\n",
           "deep/z.dat": pattern(50000, 23)}
    out = {"a.csv": b"1,2\r\n", "b c.csv": pattern(30000, 24), "d.csv": b""}
    root, local = os.path.join(base, "root"), os.path.join(base, "local")
    for where, files in ((os.path.join(root, "pub"), pub), (os.path.join(local, "out"), out)):
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(where, name)), exist_ok=True)
            with open(os.path.join(where, name), "wb") as f:
                f.write(data)
    started = ProFtpd.start(base, root)
    if not record("%s proftpd for active batches starts" % arch.name, started is not None, ProFtpd.log_tail(base)):
        return
    proc, port = started
    try:
        run_script(wine, arch, "batch.js", ["127.0.0.1", str(port), USER, PASSWORD, winpath(local), "active"], local,
                   "BATCH-JS-END", "proftpd, active")
    finally:
        proc.terminate()
        proc.wait(10)
    expected = [(os.path.join(local, "js_tree", n), data) for n, data in pub.items()]
    expected += [(os.path.join(root, "js_in", n), out[n]) for n in ("a.csv", "d.csv")]
    check_files("%s active batches over two connections" % arch.name, top, expected)
    try:
        with open(os.path.join(local, "batch.log"), errors="replace") as f:
            sent = [line.split("> ", 1)[1].split(" ")[0] for line in f if "> " in line]
    except OSError as e:
        sent = ["(no log: %s)" % e]
    record("%s active batches open every data connection with PORT (%d)" % (arch.name, sent.count("PORT")),
           sent.count("PORT") >= 6 and "PASV" not in sent and "EPSV" not in sent, " ".join(sent))


def test_program(wine, arch, root, local, port, up, down):
    rc, text = wine.run(arch.test_program("com", arch.module, "127.0.0.1", port, USER, PASSWORD,
                                          winpath(local["exe"]), winpath(os.path.join(SOURCE, "contract"))),
                        timeout=120)
    for l in text.split("\n"):
        if l.startswith("FAIL"):
            print("    %s velkftp_wintest: %s" % (arch.name, l), flush=True)
    record("%s test program: COM, type library, module and resources" % arch.name,
           rc == 0 and "WINTEST-END" in text, "exit %s; %s" % (rc, text.strip()[-800:]))
    ok, why = same_file(os.path.join(root, "exe_named.bin"), up)
    record("%s named-argument upload is byte-exact" % arch.name, ok, why)
    data, _ = Servers.data_command_before("STOR exe_named.bin")
    record("%s named-argument upload got the default passive 0 (PORT)" % arch.name, data == "PORT", str(data))
    ok, why = same_file(os.path.join(local["exe"], "early.bin"), down)
    record("%s early-bound download is byte-exact" % arch.name, ok, why)
    ok, why = same_file(os.path.join(local["exe"], "resumed.bin"), down)
    resumed = any(line == "REST 1000" for _, line in LoggingHandler.commands)
    record("%s a download with Resume continues its part (REST 1000) and is byte-exact" % arch.name,
           ok and resumed, why if not ok else "no REST 1000 in the server's commands")
    bad = []
    with open(os.path.join(local["exe"], JP + ".txt"), "rb") as f:
        jp_text = f.read()
    for path, data in ((os.path.join(root, "exe_jp_up.txt"), jp_text),
                       (os.path.join(root, "exe_jp_express.txt"), jp_text),
                       (os.path.join(root, "batch_jp", JP + ".txt"), jp_text),
                       (os.path.join(local["exe"], JP + "_get.bin"), down),
                       (os.path.join(local["exe"], JP + "_express.bin"), down)):
        ok, why = same_file(path, data)
        if not ok:
            bad.append("%s: %s" % (os.path.basename(path), why))
    record("%s local names beyond the code page move byte-exact" % arch.name, not bad, "; ".join(bad))

    # Late binding needs the registered library; early binding does not.
    rc, text = wine.run(arch.test_program("notypelib", arch.module, "127.0.0.1", port, USER, PASSWORD))
    record("%s without the type library late binding fails and early binding works" % arch.name,
           rc == 0 and "WINTEST-END" in text, "exit %s; %s" % (rc, text.strip()[-800:]))


def main():
    # Only the server's warnings and errors; a handler of our own keeps
    # pyftpdlib from installing its chatty one.
    quiet = logging.StreamHandler(sys.stderr)
    quiet.setLevel(logging.WARNING)
    logging.getLogger("pyftpdlib").addHandler(quiet)
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    builds = [os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--")]
    if not builds:
        sys.exit(__doc__)
    if "--demo" in sys.argv:
        sys.exit(demo(builds[0]))
    keep = "--keep" in sys.argv
    # Inside the build directory, not in the shared temporary directory
    # that other runs on the machine clean up.
    top = tempfile.mkdtemp(prefix="wine-run-", dir=builds[0])
    wine = Wine(top)
    servers = None
    started = time.time()
    try:
        arches = []
        for build in builds:
            bits = module_bits(os.path.join(build, "VelkFTP.DLL"))
            if record("%s holds a 32-bit or 64-bit VelkFTP.DLL" % build, bits is not None):
                arches.append(Arch(build, bits))
        if not arches or len({a.bits for a in arches}) != len(arches):
            record("one build of each word size at most", False, ", ".join(builds))
            return
        # The 64-bit module first: it is the one a 64-bit system's hosts find.
        arches.sort(key=lambda a: -a.bits)
        ok, detail = wine.boot()
        if not record("private 64-bit prefix starts", ok, detail):
            return
        reg = registration_steps(wine, arches, top)
        empty = os.path.join(top, "empty root")
        os.makedirs(empty)
        servers = Servers(empty)
        if servers.on21 != "1":
            print("note: port 21 is %s; the host-only Connect %s" % (
                ("taken", "goes unchecked") if servers.on21 == "-" else ("closed to us", "expects a refusal")),
                flush=True)
        for arch in arches:
            sessions(wine, reg, servers, arch, top)
            batch_session(wine, servers, arch, top)
            batch_active(wine, arch, top)
            names_session(wine, servers, arch, top)
            tls_session(wine, arch, top)
            tls_refused_upload(wine, arch, top)
            tls_trust(wine, arch, top)
            vsftpd_session(wine, arch, top)
            hostile_waits(wine, arch, top)
            paused_download(wine, arch, top)
            ipv6_session(wine, arch, top)
    except Exception:
        import traceback
        record("the harness runs to its end", False, traceback.format_exc())
    finally:
        if servers:
            servers.stop()
        wine.stop()
        if keep:
            print("kept " + top)
        else:
            shutil.rmtree(top, ignore_errors=True)
        passed = sum(1 for r in results if r[1])
        failed = len(results) - passed
        print("wine: %d passed, %d failed (%.0f s)" % (passed, failed, time.time() - started), flush=True)
        sys.exit(1 if failed or not results else 0)


if __name__ == "__main__":
    main()
