#!/usr/bin/python3
"""A scripted FTP server with explicit TLS for faults real servers do not
show: RETR of "cut" sends half of the file and ends the data connection
without a TLS close alert, yet answers 226; RETR of "whole" sends all of
it and closes properly; STOR refuses at once with 552 on the control
connection but keeps the data connection open and never reads it. One session, passive mode only, on 127.0.0.1.
With --stall-greeting it speaks implicit TLS instead and sends only the
first half of the record that holds its greeting, then waits for the client
to go. Writes its port to --port-file once listening."""
import argparse
import os
import socket
import ssl
import time

CONTENT = bytes(range(256)) * 4096  # 1 MiB


def stall_greeting(context, raw):
    """A handshake over memory buffers, so that the greeting's record can
    be cut in two on the wire."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            chunk = raw.recv(65536)
            if not chunk:
                return
            incoming.write(chunk)
    raw.sendall(outgoing.read())  # the end of the handshake, tickets
    time.sleep(0.2)  # so that the client's handshake has taken all of it
    tls.write(b"220 fault server\r\n")
    record = outgoing.read()
    raw.sendall(record[: len(record) // 2])
    raw.settimeout(30)
    try:
        while raw.recv(65536):
            pass
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--stall-greeting", action="store_true")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server(("127.0.0.1", 0))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, args.port_file)

    control, _ = listener.accept()
    if args.stall_greeting:
        stall_greeting(context, control)
        return
    control.sendall(b"220 fault server\r\n")
    reader = control.makefile("rb")
    passive = None
    held = []  # data connections refused but kept open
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
        elif verb == "RETR" and passive is not None:
            control.sendall(b"150 here it comes\r\n")
            raw, _ = passive.accept()
            data = context.wrap_socket(raw, server_side=True)
            if command.endswith("cut"):
                data.sendall(CONTENT[: len(CONTENT) // 2])
                # SSLSocket.shutdown drops TLS first: a bare TCP end.
                data.shutdown(socket.SHUT_RDWR)
                data.close()
            else:
                data.sendall(CONTENT)
                data.unwrap().close()
            control.sendall(b"226 transfer complete\r\n")
        elif verb == "STOR" and passive is not None:
            control.sendall(b"150 send it\r\n")
            raw, _ = passive.accept()
            held.append(context.wrap_socket(raw, server_side=True))
            control.sendall(b"552 no room for it\r\n")
        else:
            control.sendall(b"200 ok\r\n")


if __name__ == "__main__":
    main()
