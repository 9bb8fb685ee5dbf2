#!/usr/bin/python3
"""Installs the Windows Installer packages under Wine and checks each step:
msiexec /i, the upgrade from an older release, a refused downgrade and
msiexec /x, all silent (/qn), in one 64-bit prefix. After every step the
registry of both views (32-bit and 64-bit programs) must be what regsvr32
wrote for the same files in the same places, or, after removal, what was
there before; the files must be the package's; a 32-bit and a 64-bit
cscript session runs against a live server while the component is
installed, and neither host finds it once removed.

Usage: msi_tests.py DIST OLDER_DIST REGISTRATION
DIST holds the packages of this release, OLDER_DIST the same packages
numbered lower (scripts/package --msi-version), REGISTRATION the registry
file of the module's own registration that the packages were made from.
Prints "msi: N passed, M failed" last; exits 1 on any failure.
"""
import glob
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "windows"))
import run_wine_tests as wt  # noqa: E402  (its Wine prefix, loaders and results)

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402

record = wt.record
LOADER64 = "/usr/lib/wine/wine64"  # 64-bit programs: msiexec, and reg for both uninstall keys
# The containers whose direct subkeys are compared by name: a key the
# registration adds anywhere in them is found, expected or not.
CONTAINERS = ("", "CLSID", "Interface", "TypeLib")
UNINSTALL = {64: "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
             32: "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}


def anchors_of(registration):
    """The subtrees the module's registration writes: a program identifier
    directly under the classes root, a key directly in a container."""
    found = []
    with open(registration, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^\[HKEY_CLASSES_ROOT\\(.+)\]$", line.strip())
            if not m:
                continue
            parts = m.group(1).split("\\")
            depth = 2 if parts[0] in CONTAINERS[1:] else 1
            if len(parts) >= depth and "\\".join(parts[:depth]) not in found:
                found.append("\\".join(parts[:depth]))
    return found


def parse_query(text):
    """reg query /s output: {key: {value name: data}} (names in lower case)."""
    keys, current = {}, None
    for line in text.split("\n"):
        if line.startswith("HKEY_"):
            current = line.strip().lower()
            keys.setdefault(current, {})
        elif line.startswith("    ") and current is not None:
            parts = line[4:].split("    ", 2)
            if len(parts) >= 2:
                keys[current][parts[0].lower()] = parts[2] if len(parts) == 3 else ""
    return keys


class Snapshot:
    """What one registry view holds of the component: the names in the
    containers and the content of every subtree the registration writes."""

    def __init__(self, wine, loader, anchors):
        marker = "==SNAPSHOT=="
        commands = ["reg query HKCR%s" % ("\\" + c if c else "") for c in CONTAINERS]
        # Unquoted: the names hold no spaces, and quotes do not survive the
        # way to Wine's cmd intact.
        commands += ["reg query HKCR\\%s /s" % a for a in anchors]
        line = (" & echo %s & " % marker).join(commands)
        rc, text = wine.run([loader, "cmd", "/c", line], timeout=120)
        sections = text.split(marker)
        self.ok = len(sections) == len(commands)
        self.names = set()
        for container, section in zip(CONTAINERS, sections):
            prefix = ("hkey_classes_root\\" + container).rstrip("\\").lower() + "\\"
            self.names |= {k[len("hkey_classes_root\\"):] for k in parse_query(section)
                           if k.startswith(prefix) and "\\" not in k[len(prefix):]}
        self.content = {}
        for section in sections[len(CONTAINERS):]:
            self.content.update(parse_query(section))

    def differences(self, other, limit=12):
        """How the subtrees differ from other's."""
        out = []
        for key in sorted(set(self.content) | set(other.content)):
            if self.content.get(key) != other.content.get(key):
                out.append("%s: %r, expected %r" % (key, self.content.get(key), other.content.get(key)))
        return out[:limit]


class Views:
    """The registry views of one prefix, each read by reg of its word size."""

    def __init__(self, wine, loaders, anchors):
        self.wine, self.loaders, self.anchors = wine, loaders, anchors

    def take(self):
        return {name: Snapshot(self.wine, loader, self.anchors) for name, loader in self.loaders.items()}

    def check(self, what, expected):
        got = self.take()
        for name in self.loaders:
            diff = got[name].differences(expected[name])
            record("registry of the %s view %s" % (name, what), got[name].ok and not diff, "; ".join(diff))


def registry_table_keys(msi):
    """The keys of the package's Registry table (msiinfo export)."""
    out = subprocess.run(["msiinfo", "export", msi, "Registry"], capture_output=True, text=True, check=True).stdout
    return [line.split("\t")[2] for line in out.split("\n")[3:] if line.count("\t") >= 5]


def uninstall_entries(wine, loader, key, product):
    """The display version of each entry in Programs and Features naming
    the product, under one uninstall key."""
    rc, text = wine.run([loader, "reg", "query", key, "/s"])
    return [v.get("displayversion", "") for v in parse_query(text).values() if v.get("displayname") == product]


def msiexec(wine, loader, *args):
    return wine.run([loader, "msiexec"] + list(args) + ["/qn"], timeout=180)


class Server:
    """A pyftpdlib server on a free loopback port, on its own thread."""

    def __init__(self, root):
        auth = DummyAuthorizer()
        auth.add_user(wt.USER, wt.PASSWORD, root, perm="elradfmw")
        handler = type("Handler", (FTPHandler,), {"authorizer": auth})
        self.server = wt.retried(lambda: FTPServer(("127.0.0.1", 0), handler))
        self.port = self.server.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs=dict(timeout=0.2, blocking=True, handle_exit=False), daemon=True)
        self.thread.start()

    def stop(self):
        self.server.close_all()
        self.thread.join(5)


def session(wine, arch, server, top, root, step):
    local = tempfile.mkdtemp(prefix="local-%s-" % arch.key, dir=top)
    data = wt.pattern(200000, arch.bits)
    with open(os.path.join(local, "up.bin"), "wb") as f:
        f.write(data)
    for name in os.listdir(root):
        os.remove(os.path.join(root, name))
    rc, text = wine.run(arch.program("cscript.exe", "//nologo", wt.winpath(os.path.join(HERE, "session.vbs")),
                                     "127.0.0.1", str(server.port), wt.USER, wt.PASSWORD, wt.winpath(local)),
                        cwd=local, timeout=120)
    lines = [l.strip() for l in text.split("\n") if l.strip()]
    expect_arch = "AMD64" if arch.bits == 64 else "x86"
    moved = all(wt.same_file(p, data)[0] for p in (os.path.join(root, "up.bin"), os.path.join(local, "down.bin")))
    record("%s cscript session against pyftpdlib %s" % (arch.name, step),
           rc == 0 and lines[-1:] == ["PKG-SESSION-END"] and "ARCH " + expect_arch in lines and moved,
           "exit %s, moved byte-exact %s: %r" % (rc, moved, text[-600:]))


def hosts_cannot_create(wine, arches, step):
    for arch in arches:
        number, machine = wt.probe(wine, arch, "probe.vbs")
        record("%s host cannot create the object %s (429)" % (arch.name, step), number == 429,
               "error %s, host %s" % (number, machine))


def lower_version(version):
    """A version Windows Installer orders before `version` (it compares the
    first three fields)."""
    fields = [int(x) for x in version.split(".")][:3]
    limits = [255, 255, 65535]
    for i in (2, 1, 0):
        if fields[i] > 0:
            fields[i] -= 1
            for j in range(i + 1, 3):
                fields[j] = limits[j]
            return ".".join(map(str, fields))
    raise SystemExit("no version is lower than %s" % version)


def package(dist, arch):
    found = glob.glob(os.path.join(dist, "VelkFTP-*-%s.msi" % arch))
    if len(found) != 1:
        raise SystemExit("%s: expected one %s package, found %s" % (dist, arch, found))
    return found[0]


def place_and_register(wine, drive_c, layout):
    """Copies each module where a package puts it and registers it there
    with regsvr32 of its word size, in layout order."""
    for arch, where in layout:
        d = os.path.join(drive_c, *where.split("\\"))
        os.makedirs(d)
        shutil.copy(arch.dll, d)
        rc, text = wine.run(arch.program("regsvr32.exe", "/s", "C:\\%s\\VelkFTP.DLL" % where))
        record("%s regsvr32 of the module in C:\\%s" % (arch.name, where), rc == 0, text)


def unregister_and_remove(wine, drive_c, layout):
    for arch, where in reversed(layout):
        rc, text = wine.run(arch.program("regsvr32.exe", "/u", "/s", "C:\\%s\\VelkFTP.DLL" % where))
        record("%s regsvr32 /u of it" % arch.name, rc == 0, text)
    shutil.rmtree(os.path.join(drive_c, *layout[0][1].split("\\")[:2]))


def reference_of(wine, views, clean, drive_c, layout, anchors, what):
    """What regsvr32 writes for the modules where the package puts them.
    Every key it adds to the classes root, or to its class, interface and
    type-library containers, must lie in a subtree the comparison reads."""
    place_and_register(wine, drive_c, layout)
    reference = views.take()
    for view, snap in reference.items():
        added = sorted(snap.names - clean[view].names)
        outside = [n for n in added if not any(n.lower() == a.lower() for a in anchors)]
        record("regsvr32 for the %s adds keys in the %s view, all of them compared" % (what, view),
               bool(added) and not outside, "added %s; outside the compared subtrees: %s" % (added, outside))
        unread = [a for a in anchors if not any(k == "hkey_classes_root\\" + a.lower() or
                                                k.startswith("hkey_classes_root\\" + a.lower() + "\\")
                                                for k in snap.content)]
        record("every subtree of the registration read back in the %s view" % view, not unread, ", ".join(unread))
    unregister_and_remove(wine, drive_c, layout)
    views.check("after regsvr32 /u: as before", clean)
    return reference


def table_within(msi, anchors):
    outside = [k for k in registry_table_keys(msi)
               if not any(k.lower() == a.lower() or k.lower().startswith(a.lower() + "\\") for a in anchors)]
    record("%s writes registry keys only in the compared subtrees" % os.path.basename(msi), not outside,
           ", ".join(outside))


def extract(msi, top):
    """{path below the product directory: content} of the package's files
    (msiextract), and the directory they were extracted into."""
    into = tempfile.mkdtemp(prefix="extracted-", dir=top)
    subprocess.run(["msiextract", "-C", into, msi], capture_output=True, check=True)
    # The product directory holds the README (msiextract names the
    # folders above it differently for the two packages).
    base = next(d for d, _, names in os.walk(into) if "README.md" in names)
    files = {}
    for d, _, names in os.walk(base):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                files[os.path.relpath(os.path.join(d, n), base)] = f.read()
    return files, base


def installed_files(install_dir):
    files = {}
    for d, _, names in os.walk(install_dir):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                files[os.path.relpath(os.path.join(d, n), install_dir)] = f.read()
    return files


def same_files(install_dir, expected):
    got = installed_files(install_dir)
    return got == expected, "installed %s, the package holds %s; differing: %s" % (
        sorted(got), sorted(expected), [n for n in expected if got.get(n) != expected[n]])


def boot(top, name, winearch):
    wine = wt.Wine(os.path.join(top, name))
    wine.env["WINEARCH"] = winearch
    return wine, record("private %s prefix starts" % winearch, *wine.boot())


def test_x64(top, server, root, info, anchors, current, older, older_version, current86):
    wine, ok = boot(top, "win64", "win64")
    try:
        if not ok:
            return
        product = info["product"]
        arch64, arch32 = (wt.Arch(os.path.join(SOURCE, "build-win%d" % b), b) for b in (64, 32))
        arches = [arch64, arch32]
        # regsvr32 registers the package's own modules for the comparison.
        files, extracted = extract(current, top)
        older_files, _ = extract(older, top)
        arch64.dll, arch32.dll = (os.path.join(extracted, sub, "VelkFTP.DLL") for sub in ("x64", "x86"))
        drive_c = os.path.join(wine.prefix, "drive_c")
        views = Views(wine, {"64-bit": LOADER64, "32-bit": "wine"}, anchors)
        clean = views.take()
        record("registry snapshots read in both views", all(v.ok for v in clean.values()))
        # The 32-bit module first: the keys both views share then end as the
        # 64-bit module's registration leaves them, as the package writes them.
        reference = reference_of(wine, views, clean, drive_c, [(arch32, "Program Files\\VelkFTP\\x86"),
                                                                (arch64, "Program Files\\VelkFTP\\x64")],
                                 anchors, "x64 package")
        install_dir = os.path.join(drive_c, "Program Files", "VelkFTP")
        uninstall = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"

        def installed(version, expected, step):
            views.check("%s: what regsvr32 writes" % step, reference)
            entries = uninstall_entries(wine, LOADER64, uninstall, product)
            record("one entry in Programs and Features %s, version %s" % (step, version), entries == [version],
                   str(entries))
            record("the package's files installed %s, nothing else" % step, *same_files(install_dir, expected))
            for arch in arches:
                session(wine, arch, server, top, root, step)

        rc, text = msiexec(wine, LOADER64, "/i", wt.winpath(older))
        if record("msiexec /i of the older 64-bit package (%s)" % older_version, rc == 0, "exit %s %s" % (rc, text)):
            installed(older_version, older_files, "after installing %s" % older_version)
        rc, text = msiexec(wine, LOADER64, "/i", wt.winpath(current))
        if record("msiexec /i of %s over %s (major upgrade)" % (info["version"], older_version), rc == 0,
                  "exit %s %s" % (rc, text)):
            installed(info["version"], files, "after the upgrade")
        rc, text = msiexec(wine, LOADER64, "/i", wt.winpath(older))
        record("msiexec /i of the older package over the newer is refused", rc != 0, "exit %s" % rc)
        rc, text = msiexec(wine, LOADER64, "/i", wt.winpath(current86))
        record("msiexec /i of the 32-bit package on 64-bit Windows is refused", rc != 0, "exit %s" % rc)
        record("the refused packages leave the installed release alone",
               uninstall_entries(wine, LOADER64, uninstall, product) == [info["version"]]
               and uninstall_entries(wine, LOADER64, UNINSTALL[32], product) == [])
        views.check("after the refused packages: what regsvr32 writes", reference)
        rc, text = msiexec(wine, LOADER64, "/x", wt.winpath(current))
        record("msiexec /x of the 64-bit package", rc == 0, "exit %s %s" % (rc, text))
        views.check("after msiexec /x: as before the install", clean)
        record("nothing of the 64-bit package left on disk", not os.path.exists(install_dir),
               str(os.listdir(install_dir)) if os.path.exists(install_dir) else "")
        record("no entry in Programs and Features after msiexec /x",
               uninstall_entries(wine, LOADER64, uninstall, product) == [])
        hosts_cannot_create(wine, arches, "after msiexec /x")
    finally:
        wine.stop()


def test_x86(top, server, root, info, anchors, current):
    """The 32-bit package on 32-bit Windows: one registry view."""
    wine, ok = boot(top, "win32", "win32")
    try:
        if not ok:
            return
        product = info["product"]
        arch = wt.Arch(os.path.join(SOURCE, "build-win32"), 32)
        arch.system = "C:\\windows\\system32"
        files, extracted = extract(current, top)
        arch.dll = os.path.join(extracted, "x86", "VelkFTP.DLL")
        drive_c = os.path.join(wine.prefix, "drive_c")
        views = Views(wine, {"32-bit Windows": "wine"}, anchors)
        clean = views.take()
        reference = reference_of(wine, views, clean, drive_c, [(arch, "Program Files\\VelkFTP\\x86")], anchors,
                                 "x86 package")
        install_dir = os.path.join(drive_c, "Program Files", "VelkFTP")
        uninstall = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
        rc, text = msiexec(wine, "wine", "/i", wt.winpath(current))
        if record("msiexec /i of the 32-bit package on 32-bit Windows", rc == 0, "exit %s %s" % (rc, text)):
            views.check("after the 32-bit package: what regsvr32 writes", reference)
            entries = uninstall_entries(wine, "wine", uninstall, product)
            record("one entry of the 32-bit package in Programs and Features", entries == [info["version"]],
                   str(entries))
            record("the 32-bit package's files installed, nothing else", *same_files(install_dir, files))
            session(wine, arch, server, top, root, "with the 32-bit package")
        rc, text = msiexec(wine, "wine", "/x", wt.winpath(current))
        record("msiexec /x of the 32-bit package", rc == 0, "exit %s %s" % (rc, text))
        views.check("after removing the 32-bit package: as before", clean)
        record("nothing of the 32-bit package left on disk", not os.path.exists(install_dir))
        record("no entry of the 32-bit package after msiexec /x",
               uninstall_entries(wine, "wine", uninstall, product) == [])
        hosts_cannot_create(wine, [arch], "after removing the 32-bit package")
    finally:
        wine.stop()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    # A handler of our own keeps pyftpdlib from installing its chatty one.
    quiet = logging.StreamHandler(sys.stderr)
    quiet.setLevel(logging.WARNING)
    logging.getLogger("pyftpdlib").addHandler(quiet)
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    dist, older_dist, registration = (os.path.abspath(a) for a in sys.argv[1:])
    sys.path.insert(0, os.path.join(SOURCE, "packaging"))
    import version as version_source
    info = version_source.read(os.path.join(SOURCE, "contract", "VelkFTP.rc"))
    current64, current86 = package(dist, "x64"), package(dist, "x86")
    older64 = package(older_dist, "x64")
    older_version = re.search(r"VelkFTP-(.+)-x64\.msi$", older64).group(1)
    anchors = anchors_of(registration)

    top = tempfile.mkdtemp(prefix="msi-run-", dir=os.path.dirname(registration))
    server = None
    started = time.time()
    try:
        for msi in (current64, current86, older64):
            table_within(msi, anchors)
        root = tempfile.mkdtemp(prefix="server-root-", dir=top)
        server = Server(root)
        test_x64(top, server, root, info, anchors, current64, older64, older_version, current86)
        test_x86(top, server, root, info, anchors, current86)
    except Exception:
        import traceback
        record("the MSI tests run to their end", False, traceback.format_exc())
    finally:
        if server:
            server.stop()
        shutil.rmtree(top, ignore_errors=True)
        passed = sum(1 for r in wt.results if r[1])
        failed = len(wt.results) - passed
        print("msi: %d passed, %d failed (%.0f s)" % (passed, failed, time.time() - started), flush=True)
        sys.exit(1 if failed or not wt.results else 0)


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1].startswith("--lower="):
        print(lower_version(sys.argv[1][len("--lower="):]))
        sys.exit(0)
    main()
