#!/usr/bin/python3
"""A scripted FTP server that keeps a client waiting in ways a time limit
must end, one way per run (--mode), each session on 127.0.0.1 alike:

  slow-handshake    implicit TLS whose handshake goes out one byte every
                    0.1 s: each byte comes well within a limit, the whole
                    handshake (over a kilobyte) not;
  endless-reply     answers USER with "331-" continuation lines, one every
                    0.5 s, never the last one;
  flood             answers USER with one line that never ends, as fast as
                    the client takes it;
  held-after-alert  explicit TLS; RETR sends the file and exchanges close
                    alerts, STOR reads the file to the client's close alert
                    and answers with its own, and then neither closes the
                    data connection nor sends a reply.

Writes its port to --port-file once listening; serves until killed."""
import argparse
import os
import socket
import ssl
import threading
import time

CONTENT = bytes(range(256)) * 1024  # 256 KiB


def slow_handshake(context, raw):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    raw.settimeout(0.1)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pending = outgoing.read()
            for i in range(len(pending)):
                raw.sendall(pending[i:i + 1])
                time.sleep(0.1)
            try:
                chunk = raw.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            incoming.write(chunk)
    # Slow to the end: a client that got this far waited too long.
    for byte in outgoing.read():
        raw.sendall(bytes([byte]))
        time.sleep(0.1)


def plain_session(control, mode):
    control.sendall(b"220 hostile server\r\n")
    reader = control.makefile("rb")
    while True:
        line = reader.readline()
        if not line:
            return
        verb = line.decode("latin-1").split(" ")[0].strip().upper()
        if verb != "USER":
            control.sendall(b"200 ok\r\n")
            continue
        if mode == "endless-reply":
            while True:
                control.sendall(b"331-still thinking\r\n")
                time.sleep(0.5)
        else:
            control.sendall(b"331 ")
            chunk = b"x" * 65536
            while True:
                control.sendall(chunk)


def held_after_alert(context, control, held):
    control.sendall(b"220 hostile server\r\n")
    reader = control.makefile("rb")
    passive = None
    while True:
        line = reader.readline()
        if not line:
            return
        command = line.decode("latin-1").rstrip("\r\n")
        verb = command.split(" ")[0].upper()
        if verb == "AUTH":
            control.sendall(b"234 go ahead\r\n")
            control = context.wrap_socket(control, server_side=True)
            reader = control.makefile("rb")
        elif verb == "USER":
            control.sendall(b"331 password\r\n")
        elif verb == "PASS":
            control.sendall(b"230 in\r\n")
        elif verb == "QUIT":
            control.sendall(b"221 bye\r\n")
            return
        elif verb == "PASV":
            passive = socket.create_server(("127.0.0.1", 0))
            port = passive.getsockname()[1]
            control.sendall(("227 ok (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255)).encode())
        elif verb in ("RETR", "STOR") and passive is not None:
            control.sendall(b"150 go\r\n")
            raw, _ = passive.accept()
            data = context.wrap_socket(raw, server_side=True)
            if verb == "RETR":
                data.sendall(CONTENT)
            else:
                while data.recv(65536):
                    pass
            # Both alerts exchanged; the TCP connection stays, no 226.
            held.append(data.unwrap())
        else:
            control.sendall(b"200 ok\r\n")


def serve(args, context, control):
    held = []
    try:
        if args.mode == "slow-handshake":
            slow_handshake(context, control)
        elif args.mode == "held-after-alert":
            held_after_alert(context, control, held)
        else:
            plain_session(control, args.mode)
        # Whatever the mode held open stays so until the client goes.
        control.settimeout(None)
        while control.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True,
                        choices=["slow-handshake", "endless-reply", "flood", "held-after-alert"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server(("127.0.0.1", 0))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, args.port_file)
    while True:
        control, _ = listener.accept()
        threading.Thread(target=serve, args=(args, context, control), daemon=True).start()


if __name__ == "__main__":
    main()
