#!/usr/bin/python3
"""FTP server for tests on 127.0.0.1, built on Debian's pyftpdlib.

Must run under /usr/bin/python3: other interpreters do not see Debian's
packages. Binds port 0 and, once listening, writes the port to --port-file
(atomically, via rename) and prints it, so a launcher never races for a port.
"""
import argparse
import logging
import os
import signal
import sys
import time

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, proto_cmds
from pyftpdlib.servers import FTPServer
from pyftpdlib import ioloop as _ioloop

_del_channel = _ioloop.AsyncChat.del_channel


def _del_own_channel(self, map=None):
    # pyftpdlib forgets a channel by its descriptor number alone; once that
    # number belongs to a newer socket (a control connection accepted just
    # as a data connection closed), it stopped reading the newer one, and
    # the client waited for ever.
    if self._fileno is not None and self.ioloop.socket_map.get(self._fileno, self) is not self:
        return
    _del_channel(self, map)


_ioloop.AsyncChat.del_channel = _del_own_channel


class AccountHandler(FTPHandler):
    """Three-step logon: a correct PASS for the account user answers 332 and
    only ACCT with the right account completes it. pyftpdlib has no ACCT."""

    account_user = None
    account = None
    proto_cmds = dict(proto_cmds)
    proto_cmds["ACCT"] = dict(perm=None, auth=False, arg=None,
                              help="Syntax: ACCT <SP> account (set account).")

    _pending = None

    def flush_account(self):
        self._pending = None
        super().flush_account()

    def ftp_USER(self, line):
        self._pending = None
        super().ftp_USER(line)

    def ftp_PASS(self, line):
        if self.authenticated or self.username != self.account_user:
            return super().ftp_PASS(line)
        try:
            self.authorizer.validate_authentication(self.username, line, self)
        except AuthenticationFailed as err:
            self.handle_auth_failed(str(err), line)
            return
        self._pending = (self.username, line)
        self.respond("332 Password ok, need account for login.")

    def ftp_ACCT(self, line):
        if self.authenticated:
            self.respond("202 Account not needed, already logged in.")
            return
        if self._pending is None:
            self.respond("503 Login with USER and PASS first.")
            return
        user, password = self._pending
        self._pending = None
        if line != self.account:
            self.username = user
            self.handle_auth_failed("Wrong account.", password)
            return
        self.username = user
        self.handle_auth_success(self.authorizer.get_home_dir(user), password,
                                 self.authorizer.get_msg_login(user))


def announcing(base):
    """A handler whose preliminary reply to RETR names the file's size,
    "150 ... (12345 bytes)", as many servers write it; pyftpdlib's own does
    not."""

    class Announcing(base):
        _retr_size = None

        def ftp_RETR(self, file):
            try:
                self._retr_size = os.path.getsize(file)
            except OSError:
                self._retr_size = None
            try:
                return super().ftp_RETR(file)
            finally:
                self._retr_size = None

        def respond(self, resp, logfun=logging.debug):
            if self._retr_size is not None and resp[:4] in ("150 ", "125 "):
                resp = "%s (%d bytes)" % (resp.rstrip("."), self._retr_size)
            super().respond(resp, logfun)

    return Announcing


def refusing_delete(base, name):
    """A handler whose DELE of a file called name is refused, as a server
    refuses a file the user may read but not remove."""

    class Refusing(base):
        def ftp_DELE(self, path):
            if os.path.basename(path) == name:
                self.respond("550 Not deleted here.")
                return None
            return super().ftp_DELE(path)

    return Refusing


def paced_data_handler(rate):
    """Data connections that move at most rate bytes a second, evenly: the
    library's own throttle sends in one-second bursts, too coarse for a
    client to watch. The short sleeps stall the whole server, which serves
    one test client at a time anyway."""

    class Paced(DTPHandler):
        ac_in_buffer_size = 16384
        ac_out_buffer_size = 16384

        def use_sendfile(self):
            return False

        def _pace(self, count):
            now = time.monotonic()
            if not hasattr(self, "_began"):
                self._began, self._moved = now, 0
            self._moved += count
            ahead = self._moved / rate - (now - self._began)
            if ahead > 0:
                time.sleep(ahead)

        def send(self, data):
            sent = super().send(data)
            self._pace(sent)
            return sent

        def recv(self, buffer_size):
            chunk = super().recv(buffer_size)
            self._pace(len(chunk))
            return chunk

    return Paced


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="alice")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--account", default="",
                        help="when set, --user must also send ACCT with it")
    parser.add_argument("--passive", default="",
                        help="passive port range LOW-HIGH (kernel picks when empty)")
    parser.add_argument("--permit-foreign-addresses", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--no-machine-listings", action="store_true",
                        help="no MLSD/MLST: listings by LIST and NLST only")
    parser.add_argument("--owner-with-blank", action="store_true",
                        help="LIST names every owner 'own er', a line few clients read")
    parser.add_argument("--throttle", type=int, default=0,
                        help="bytes per second each data connection may move (0: no limit)")
    parser.add_argument("--tls-cert", default="",
                        help="PEM certificate: TLS required on control and data")
    parser.add_argument("--tls-key", default="")
    parser.add_argument("--announce-size", action="store_true",
                        help="name the file's size in the preliminary reply to RETR")
    parser.add_argument("--max-connections-per-ip", type=int, default=0,
                        help="more control connections from one address get 421 (0: no limit)")
    parser.add_argument("--refuse-delete", default="",
                        help="DELE of a file of this name answers 550 and leaves it")
    parser.add_argument("--port-file", required=True)
    # A restart comes back on the port the clients know.
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING,
                        stream=sys.stderr)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwT")
    authorizer.add_anonymous(args.root)

    handler = AccountHandler if args.account else FTPHandler
    if args.announce_size:
        handler = announcing(handler)
    if args.tls_cert:
        from pyftpdlib.handlers import TLS_FTPHandler
        handler = TLS_FTPHandler
        handler.certfile = args.tls_cert
        handler.keyfile = args.tls_key
        handler.tls_control_required = True
        handler.tls_data_required = True
    handler.authorizer = authorizer
    handler.banner = "VelkFTP test server ready."
    handler.auth_failed_timeout = 0.05
    handler.permit_foreign_addresses = args.permit_foreign_addresses
    if args.account:
        handler.account_user = args.user
        handler.account = args.account
    if args.passive:
        low, high = (int(p) for p in args.passive.split("-"))
        handler.passive_ports = list(range(low, high + 1))

    if args.no_machine_listings:
        handler.proto_cmds = {k: v for k, v in handler.proto_cmds.items()
                              if k not in ("MLSD", "MLST")}
    if args.throttle:
        handler.dtp_handler = paced_data_handler(args.throttle)
    if args.refuse_delete:
        handler = refusing_delete(handler, args.refuse_delete)
    if args.owner_with_blank:
        from pyftpdlib.filesystems import AbstractedFS

        class BlankOwnerFS(AbstractedFS):
            def get_user_by_uid(self, uid):
                return "own er"

        handler.abstracted_fs = BlankOwnerFS

    server = FTPServer((args.host, args.listen_port), handler)
    if args.max_connections_per_ip:
        server.max_cons_per_ip = args.max_connections_per_ip
    port = server.socket.getsockname()[1]

    # SIGTERM must stop at once, without the default handler's traceback.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    print(port, flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
