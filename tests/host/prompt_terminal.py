#!/usr/bin/python3
"""velkftp asks for a password on a terminal, without echo.

On a pseudo-terminal, against the project's pyftpdlib server, with no
~/.netrc: `velkftp ls ftp://alice@.../` shows a prompt, turns echo off
while it waits, logs on with what was typed (which the terminal never
shows), and lists; a Ctrl-C at the prompt turns echo back on and exits 130.

Usage: prompt_terminal.py VELKFTP MODULE SOURCE_DIR
"""
import os
import pty
import shutil
import signal
import sys
import termios
import time

from terminal_common import check, finish, read_ready, scratch, served

VELKFTP, MODULE, SOURCE = sys.argv[1:4]


def read_until(fd, out, needle, deadline):
    while needle not in out and time.monotonic() < deadline:
        chunk = read_ready(fd)
        if chunk is None:
            break
        out += chunk
    return out


def session(args, env, answer):
    """Runs velkftp on a new terminal; answer: bytes typed at the prompt.
    Returns (exit status, output, echo on while prompting, echo on after)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(VELKFTP, [VELKFTP] + args, env)
    deadline = time.monotonic() + 30
    out = read_until(fd, b"", b"Password for ", deadline)
    out = read_until(fd, out, b": ", deadline)
    time.sleep(0.2)  # the prompt is written after echo went off
    echo_prompting = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
    os.write(fd, answer)
    out = read_until(fd, out, b"\x00never", deadline)
    echo_after = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
    if time.monotonic() >= deadline:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode("utf-8", "replace"), echo_prompting, echo_after


def main():
    top, root, home, env = scratch("velkftp-prompt-", VELKFTP, MODULE, "home", home=True)
    try:
        with open(os.path.join(root, "listed.txt"), "w") as f:
            f.write("x")
        with served(SOURCE, root, top) as port:
            url = "ftp://alice@127.0.0.1:%d/" % port
            rc, text, echo_prompting, echo_after = session(["ls", url], env, b"secret\n")
            check(rc == 0, "the typed password logs on", "exit %d: %r" % (rc, text))
            check("Password for alice@127.0.0.1: " in text, "the prompt names user and host", repr(text))
            check(not echo_prompting, "echo is off at the prompt")
            check("secret" not in text, "what was typed is not shown", repr(text))
            check("listed.txt" in text, "then the listing", repr(text))

            rc, text, echo_prompting, echo_after = session(["ls", url], env, b"\x03")
            check(rc == 130, "Ctrl-C at the prompt exits 130", "exit %d: %r" % (rc, text))
            check(echo_after, "and turns echo back on")
            check("listed.txt" not in text, "and logs on to nothing", repr(text))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return finish("prompt")


if __name__ == "__main__":
    sys.exit(main())
