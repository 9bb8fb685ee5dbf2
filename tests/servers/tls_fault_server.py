#!/usr/bin/python3
"""A scripted FTP server with explicit TLS for faults real servers do not
show: RETR of "cut" sends half of the file and ends the data connection
without a TLS close alert, yet answers 226; RETR of "whole" sends all of
it and closes properly; STOR refuses at once with 552 on the control
connection but keeps the data connection open and never reads it; RETR of
"reuse" closes the data connection unencrypted and answers 522, as servers
that demand a resumed session do. "SITE SNI" answers with the name the
client sent in its TLS hello ("none" for none). One session, passive mode
only, on --host (127.0.0.1 unless told).
With --stall-greeting it speaks implicit TLS instead and sends only the
first half of the record that holds its greeting, then waits for the client
to go. --implicit: TLS from the first byte. --inject-after-auth: the reply
to AUTH TLS comes with "230 logged in" in the same clear-text segment.
--renegotiate CERT: TLS 1.2 only, and after PASS the server renegotiates
with CERT (same key). Writes its port to --port-file once listening."""
import argparse
import ctypes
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


def renegotiate(tls, certificate):
    """Python has no call for it: libssl's own, on the SSL object under
    the socket (after the object's header and its socket reference)."""
    libssl = ctypes.CDLL("libssl.so.3")
    libssl.SSL_use_certificate_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    libssl.SSL_renegotiate.argtypes = [ctypes.c_void_p]
    libssl.SSL_do_handshake.argtypes = [ctypes.c_void_p]
    pointer = ctypes.c_void_p.from_address(id(tls._sslobj) + 3 * ctypes.sizeof(ctypes.c_void_p)).value
    if libssl.SSL_use_certificate_file(pointer, certificate.encode(), 1) != 1:
        raise RuntimeError("SSL_use_certificate_file failed")
    if libssl.SSL_renegotiate(pointer) != 1 or libssl.SSL_do_handshake(pointer) != 1:
        raise RuntimeError("SSL_renegotiate failed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--stall-greeting", action="store_true")
    parser.add_argument("--implicit", action="store_true")
    parser.add_argument("--inject-after-auth", action="store_true")
    parser.add_argument("--renegotiate")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.renegotiate:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    sni = ["none"]

    def hello(_, name, __):
        sni[0] = name or "none"

    context.sni_callback = hello
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.create_server((args.host, 0), family=family)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, args.port_file)

    control, _ = listener.accept()
    if args.stall_greeting:
        stall_greeting(context, control)
        return
    if args.implicit:
        control = context.wrap_socket(control, server_side=True)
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
            control.sendall(b"234 go ahead\r\n230 logged in\r\n" if args.inject_after_auth else b"234 go ahead\r\n")
            control = context.wrap_socket(control, server_side=True)
            reader = control.makefile("rb")
        elif verb == "USER":
            control.sendall(b"331 password\r\n")
        elif verb == "PASS":
            control.sendall(b"230 in\r\n")
            if args.renegotiate:
                renegotiate(control, args.renegotiate)
        elif command.upper() == "SITE SNI":
            control.sendall(("200 SNI: %s\r\n" % sni[0]).encode())
        elif verb == "QUIT":
            control.sendall(b"221 bye\r\n")
            return
        elif verb in ("PASV", "EPSV"):
            passive = socket.create_server((args.host, 0), family=family)
            port = passive.getsockname()[1]
            if verb == "EPSV":
                control.sendall(("229 ok (|||%d|)\r\n" % port).encode())
            else:
                control.sendall(("227 ok (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255)).encode())
        elif verb == "RETR" and passive is not None:
            control.sendall(b"150 here it comes\r\n")
            raw, _ = passive.accept()
            if command.endswith("reuse"):
                raw.close()
                control.sendall(b"522 SSL connection failed: session reuse required\r\n")
                continue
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
