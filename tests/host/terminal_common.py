"""What the terminal tests of velkftp share: PASS/FAIL lines, the project's
pyftpdlib server started on a port it picks, and reading a pseudo-terminal."""
import contextlib
import os
import select
import subprocess
import tempfile
import time

failures = []


def check(ok, what, detail=""):
    print("%s %s%s" % ("PASS" if ok else "FAIL", what, (": " + detail) if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)


def scratch(prefix, velkftp, module, other, home=False):
    """A fresh directory holding root/ (the server's) and OTHER/, and the
    environment of a velkftp whose registry (under data/) has module
    registered, OTHER/ its home when asked: (top, root, other, env)."""
    top = tempfile.mkdtemp(prefix=prefix)
    root, other = os.path.join(top, "root"), os.path.join(top, other)
    os.makedirs(root)
    os.makedirs(other)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(top, "data"), TERM="xterm")
    if home:
        env["HOME"] = other
    subprocess.run([velkftp, "register", module], env=env, check=True, stdout=subprocess.DEVNULL)
    return top, root, other, env


def start_server(source, root, top, *extra):
    """Starts tests/servers/pyftpd_server.py on root; returns (process, port)."""
    port_file = os.path.join(top, "port")
    log = open(os.path.join(top, "server.log"), "w")
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(source, "tests", "servers", "pyftpd_server.py"),
                             "--root", root, "--port-file", port_file] + list(extra), stdout=log, stderr=log)
    deadline = time.monotonic() + 10
    while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("pyftpd_server.py did not start: " + open(os.path.join(top, "server.log")).read())
        time.sleep(0.02)
    with open(port_file) as f:
        return proc, int(f.read())


@contextlib.contextmanager
def served(source, root, top, *extra):
    """start_server for the length of a with block; gives the port."""
    server, port = start_server(source, root, top, *extra)
    try:
        yield port
    finally:
        server.terminate()
        server.wait(10)


def finish(name):
    """The last line of a run, and its exit status."""
    print("%s: %d failed" % (name, len(failures)))
    return 1 if failures else 0


def read_ready(fd):
    """Waits up to 50 ms for fd; b"" when nothing came yet, None at its end."""
    ready, _, _ = select.select([fd], [], [], 0.05)
    if not ready:
        return b""
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        return None
    return chunk or None
