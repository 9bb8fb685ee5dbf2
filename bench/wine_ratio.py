"""Session transfers (GetFile, PutFile) against the one-shot ones
(ExpressGetFile, ExpressPutFile) of the Windows builds under Wine, as
ratios in one run: each round runs bench/wine_transfers.js once per build
against the same local pyftpdlib server, and each ratio is the median of
the rounds' ratios.

  /usr/bin/python3 bench/wine_ratio.py [--size MIB] [--rounds N] BUILD_DIR...

Each BUILD_DIR holds a VelkFTP.DLL (build-win64, build-win32). Not part of
the test suite: it takes minutes.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def bits_of(dll):
    with open(dll, "rb") as f:
        head = f.read(4096)
    at = struct.unpack_from("<I", head, 0x3C)[0]
    return {0x14C: 32, 0x8664: 64}[struct.unpack_from("<H", head, at + 4)[0]]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", type=int, default=300, help="MiB")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("builds", nargs="+")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="velkftp-wine-ratio.", dir="/dev/shm")
    server = None
    try:
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(WINEARCH="win64", WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
        subprocess.run(["/usr/lib/wine/wine64", "wineboot", "-i"], timeout=300, **quiet)
        builds = []
        for build in a.builds:
            dll = os.path.join(build, "VelkFTP.DLL")
            bits = bits_of(dll)
            place = os.path.join(work, "module%d" % bits)
            os.makedirs(place)
            shutil.copy(dll, place)
            loader = "/usr/lib/wine/wine64" if bits == 64 else "wine"
            system = "C:\\windows\\system32" if bits == 64 else "C:\\windows\\syswow64"
            module = "Z:" + os.path.join(place, "VelkFTP.DLL").replace("/", "\\")
            subprocess.run([loader, system + "\\regsvr32.exe", "/s", module], timeout=120, check=True, **quiet)
            builds.append((bits, loader, system))

        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(a.size << 20))
        port_file = os.path.join(work, "port")
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/servers/pyftpd_server.py"),
                                   "--root", root, "--user", "u", "--password", "p", "--passive", "30100-30199",
                                   "--port-file", port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.1)
        port = open(port_file).read().strip()
        local = os.path.join(work, "local")
        os.makedirs(local)
        script = "Z:" + os.path.join(ROOT, "bench", "wine_transfers.js").replace("/", "\\")
        times = {}
        for r in range(a.rounds):
            for bits, loader, system in builds:
                for name in os.listdir(local):
                    os.remove(os.path.join(local, name))
                out = subprocess.run([loader, system + "\\cscript.exe", "//nologo", script, "127.0.0.1", port, "u",
                                      "p", "big.bin", "Z:" + local.replace("/", "\\")],
                                     capture_output=True, text=True, timeout=1800, env=env).stdout
                for line in out.splitlines():
                    parts = line.split()
                    if len(parts) == 3:
                        if parts[2] != "1":
                            sys.exit("%d-bit %s failed: %s" % (bits, parts[0], out))
                        times.setdefault((bits, parts[0]), []).append(float(parts[1]))
            print("round %d of %d done" % (r + 1, a.rounds), file=sys.stderr, flush=True)
        print("%d MiB from pyftpdlib on 127.0.0.1 under Wine, passive, %d rounds (median s; ratio: median of the "
              "rounds' session / one-shot)" % (a.size, a.rounds))
        print("| build | GetFile s | ExpressGetFile s | ratio | PutFile s | ExpressPutFile s | ratio |")
        print("|---|---|---|---|---|---|---|")
        for bits, _, _ in builds:
            row = ["%d-bit" % bits]
            for session, one in (("GetFile", "ExpressGetFile"), ("PutFile", "ExpressPutFile")):
                s, o = times[(bits, session)], times[(bits, one)]
                row += ["%.2f" % statistics.median(s), "%.2f" % statistics.median(o),
                        "%.2f" % statistics.median([x / y for x, y in zip(s, o)])]
            print("| " + " | ".join(row) + " |")
    finally:
        if server:
            server.terminate()
            server.wait()
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
