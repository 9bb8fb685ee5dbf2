#!/usr/bin/python3
"""velkftp's progress line, seen from a pseudo-terminal and through a pipe.

Against the project's pyftpdlib server, naming the size in its 150 reply and
paced so that a 3 MiB download takes about a second and a half:
  - on a terminal the line is drawn (name, bytes, percent, rate) and wiped
    before the result is printed;
  - through a pipe standard error holds no control character at all;
  - --no-progress on a terminal draws nothing;
  - Ctrl-C on the terminal cancels the download: exit status 130, the
    reason shown, the terminal's ^C wiped, the local file as it was and
    nothing left beside it; the same for get on an address, and with
    --resume the next get continues from what arrived.

Usage: progress_terminal.py VELKFTP MODULE SOURCE_DIR
"""
import os
import pty
import shutil
import signal
import subprocess
import sys
import time

from terminal_common import check, finish, read_ready, scratch, served

VELKFTP, MODULE, SOURCE = sys.argv[1:4]
SIZE = 3 << 20
RATE = 2 << 20


def calls(port, local):
    return ['Connect "127.0.0.1", %d, "alice", "secret"' % port,
            'GetFile "big.bin", "%s", 1' % local]


def shown(text):
    """The lines a terminal shows for text: CR returns to the line's start,
    later characters overwrite earlier ones."""
    lines, line, col = [], [], 0
    for ch in text:
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append("".join(line).rstrip())
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    lines.append("".join(line).rstrip())
    return lines


def run_pty(args, env, interrupt_after=None):
    """Runs under a new terminal; returns (exit status, everything written)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(VELKFTP, [VELKFTP] + args, env)
    out = b""
    started = time.monotonic()
    sent = False
    while True:
        if interrupt_after is not None and not sent and time.monotonic() - started > interrupt_after:
            os.write(fd, b"\x03")  # the terminal turns it into SIGINT
            sent = True
        chunk = read_ready(fd)
        if chunk is None:
            break
        out += chunk
        if time.monotonic() - started > 60:
            os.kill(pid, signal.SIGKILL)
            break
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode("utf-8", "replace")


def main():
    top, root, local, env = scratch("velkftp-progress-", VELKFTP, MODULE, "local")
    try:
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        with served(SOURCE, root, top, "--throttle", str(RATE), "--announce-size") as port:
            target = os.path.join(local, "down.bin")
            rc, text = run_pty(["run"] + calls(port, target), env)
            check(rc == 0, "download on a terminal succeeds", "exit %d: %r" % (rc, text[-300:]))
            with open(target, "rb") as f, open(os.path.join(root, "big.bin"), "rb") as g:
                check(f.read() == g.read(), "the file arrived whole")
            draws = [d for d in text.split("\r") if "big.bin" in d]
            check(len(draws) >= 3, "the line is redrawn while the data moves", "%d draws: %r" % (len(draws), text))
            check(any("%" in d and "MiB" in d and "/s" in d for d in draws),
                  "the line shows bytes, percent and rate", repr(draws[:3]))
            # Wiped: after the last draw come blanks and a return, then the
            # result at the start of the line (the terminal writes LF as CR LF).
            pieces = text.split("\r")
            last_draw = max(i for i, d in enumerate(pieces) if "big.bin" in d)
            wipe = pieces[last_draw + 1]
            check(wipe != "" and wipe.strip(" ") == "" and len(wipe) >= len(pieces[last_draw]),
                  "the line is wiped before the result", repr(pieces[last_draw:]))
            check(pieces[last_draw + 2:] == ["1", "\n"], "then the result, on a clean line",
                  repr(pieces[last_draw:]))

            rc, text = run_pty(["run", "--no-progress"] + calls(port, target), env)
            check(rc == 0 and "big.bin" not in text and "\r" not in text.replace("\r\n", "\n"),
                  "--no-progress draws nothing", repr(text))

            proc = subprocess.run([VELKFTP, "run", "--progress"] + calls(port, target), env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            controls = [c for c in proc.stderr + proc.stdout if c < 32 and c != 10]
            check(proc.returncode == 0 and not controls and proc.stderr == b"",
                  "through a pipe: no progress, no control characters",
                  "exit %d, stderr %r" % (proc.returncode, proc.stderr[:200]))

            with open(os.path.join(local, "mine"), "wb") as f:
                f.write(b"keep me")
            before = time.monotonic()
            rc, text = run_pty(["run"] + calls(port, os.path.join(local, "mine")) + ['ExecuteCommand "NOOP"'], env,
                               interrupt_after=0.8)
            took = time.monotonic() - before
            check(rc == 130, "Ctrl-C ends with exit status 130", "exit %d: %r" % (rc, text[-300:]))
            screen = shown(text)
            check(not any("^C" in line or line.strip() == "C" for line in screen),
                  "the terminal's ^C is wiped with the progress line", repr(screen))
            check("cancelled" in text, "the reason is shown", repr(text[-300:]))
            check("200 " not in text, "no further call runs", repr(text[-300:]))
            with open(os.path.join(local, "mine"), "rb") as f:
                check(f.read() == b"keep me", "the local file is as it was")
            check(sorted(os.listdir(local)) == ["down.bin", "mine"], "nothing is left beside it",
                  str(os.listdir(local)))
            check(took < SIZE / RATE + 1, "the download stopped early", "%.2f s" % took)

            # The same through the command on an address.
            home = os.path.join(top, "home")
            os.makedirs(home)
            with open(os.path.join(home, ".netrc"), "w") as f:
                f.write("machine 127.0.0.1 login alice password secret\n")
            os.chmod(os.path.join(home, ".netrc"), 0o600)
            url_env = dict(env, HOME=home)
            rc, text = run_pty(["get", "ftp://alice@127.0.0.1:%d/big.bin" % port, os.path.join(local, "mine")],
                               url_env, interrupt_after=0.8)
            check(rc == 130, "get: Ctrl-C ends with exit status 130", "exit %d: %r" % (rc, text[-300:]))
            check("big.bin" in text and "%" in text, "get: the progress line is drawn", repr(text[:300]))
            check("cancelled" in text, "get: the reason is shown", repr(text[-300:]))
            with open(os.path.join(local, "mine"), "rb") as f:
                check(f.read() == b"keep me", "get: the local file is as it was")
            check(sorted(os.listdir(local)) == ["down.bin", "mine"], "get: nothing is left beside it",
                  str(os.listdir(local)))

            # --resume: what arrived before Ctrl-C is kept, and the next
            # get --resume continues from there to the exact file.
            url = "ftp://alice@127.0.0.1:%d/big.bin" % port
            cont = os.path.join(local, "continued.bin")
            rc, text = run_pty(["get", "--resume", url, cont], url_env, interrupt_after=0.8)
            check(rc == 130, "get --resume: Ctrl-C ends with exit status 130", "exit %d: %r" % (rc, text[-300:]))
            check(not os.path.exists(cont), "get --resume: no partial target", str(os.listdir(local)))
            proc = subprocess.run([VELKFTP, "get", "--resume", "--trace", url, cont], env=url_env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            rest = [l for l in proc.stderr.decode().splitlines() if "> REST " in l]
            check(proc.returncode == 0 and rest and int(rest[0].split()[-1]) > 0,
                  "get --resume: the second run continues where the first stopped",
                  "exit %d, %r" % (proc.returncode, proc.stderr[-400:]))
            with open(cont, "rb") as f, open(os.path.join(root, "big.bin"), "rb") as g:
                check(f.read() == g.read(), "get --resume: the file is exact")
            check(sorted(os.listdir(local)) == ["continued.bin", "down.bin", "mine"],
                  "get --resume: nothing is left beside it", str(os.listdir(local)))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return finish("progress")


if __name__ == "__main__":
    sys.exit(main())
