#!/usr/bin/env bash
# The Debian package in a root of its own: dpkg --root installs it into a
# fresh tree whose package database knows only the C library (whose files
# are copied in, so the tree runs programs as a container would); velkftp
# registers the module for a user of that tree and runs a session against
# pyftpdlib inside it (chroot); dpkg -r removes it, and only the user's
# own registry file is left. Needs root for chroot and dpkg's ownership;
# skips with the reason otherwise.
# Usage: deb_tests.sh PACKAGE.deb
# Prints "deb: N passed, M failed" last; exits 1 on any failure.
set -uo pipefail
deb=$(realpath "$1")
passed=0 failed=0
check() {  # NAME COMMAND...
  local name=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    sed 's/^/    /' "$work/check.out" | tail -20
    failed=$((failed + 1))
  fi
}
if [ "$(id -u)" -ne 0 ]; then
  echo "deb: skipped (needs root for dpkg --root and chroot)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/deb-test.XXXXXX")
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root"/{tmp,home/user,dev,etc}
chmod 1777 "$root/tmp"
# The database: the C library's entry from this system, nothing else.
dpkg-query -s "libc6:$(dpkg --print-architecture)" | sed '/^Conffiles:/,/^[^ ]/{/^Conffiles:/d;/^ /d}' >"$root/var/lib/dpkg/status"
echo >>"$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
# The C library's files, so that programs run inside the tree.
for lib in $(ldd /bin/true | awk '/=>/ {print $3} /ld-linux/ {print $1}') /lib/x86_64-linux-gnu/libm.so.6; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
[ -e "$root/lib64" ] || ln -s usr/lib64 "$root/lib64" 2>/dev/null || true
mkdir -p "$root/dev"
: >"$root/dev/null" && chmod 666 "$root/dev/null"
before=$(cd "$root" && find . | sort)

check "dpkg --root -i installs the package" dpkg --root="$root" --log=/dev/null -i "$deb"
check "dpkg lists it as installed" sh -c "dpkg --root='$root' -s velkftp | grep -qx 'Status: install ok installed'"
module=$(cd "$root" && find usr/lib -name VelkFTP.so -print -quit)
check "the module, the command and the README are in place" \
  test -x "$root/usr/bin/velkftp" -a -f "$root/$module" -a -f "$root/usr/share/doc/velkftp/README.md.gz"
if [ -f "$(dirname "$0")/../../host/velkftp.1" ]; then
  check "the manual page is in place" sh -c "ls '$root'/usr/share/man/man1/velkftp.1*"
fi

in_root() { env -i HOME=/home/user PATH=/usr/bin:/bin "$(command -v chroot)" "$root" "$@"; }
check "velkftp register with the documented path" in_root /usr/bin/velkftp register "/$module"

# A server outside the tree on a free loopback port.
mkdir -p "$work/served"
head -c 150000 /dev/urandom >"$root/home/user/up.bin"
/usr/bin/python3 - "$work/served" >"$work/port" 2>"$work/server.log" <<'EOF' &
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
auth = DummyAuthorizer()
auth.add_user("alice", "secret", sys.argv[1], perm="elradfmw")
FTPHandler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.2)
EOF
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
session() {
  in_root /usr/bin/velkftp run "Timeout = 30" "Connect \"127.0.0.1\", $port, \"alice\", \"secret\"" \
    'PutFile "/home/user/up.bin", "up.bin", 1' 'GetFile "up.bin", "/home/user/down.bin", 1' 'Close' &&
    cmp "$root/home/user/up.bin" "$work/served/up.bin" && cmp "$root/home/user/up.bin" "$root/home/user/down.bin"
}
check "velkftp runs a session inside the tree (upload and download byte-exact)" session

check "dpkg --root -r removes the package" dpkg --root="$root" --log=/dev/null -r velkftp
check "dpkg no longer lists it" sh -c "! dpkg --root='$root' -s velkftp 2>/dev/null | grep -q 'Status: install ok'"
left() {
  local after
  after=$(cd "$root" && find . -path ./home/user -prune -o -path ./var/lib/dpkg -prune -o -print | sort)
  diff <(echo "$before" | grep -v -e '^./home/user' -e '^./var/lib/dpkg') <(echo "$after" | grep -v -e '^./home/user' -e '^./var/lib/dpkg')
  # The package's files list and scripts go with it.
  ! ls "$root"/var/lib/dpkg/info/velkftp.* 2>/dev/null
}
check "nothing of the package is left in the tree" left
check "the user's registry file stays" test -f "$root/home/user/.local/share/velkftp/classes.reg"

echo "deb: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
