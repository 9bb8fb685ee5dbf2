// Real FTP servers and proxies for tests, each a child process listening on
// 127.0.0.1 at a port chosen at run time.
//
// Every class starts its server in the constructor and returns only once the
// control port accepts connections; it throws std::runtime_error (with the
// server's log) when the server cannot be started within a deadline. The
// destructor stops the server's process group by id (SIGTERM, then SIGKILL
// after a deadline), reaps it and removes the temporary directory.
//
// A test that needs one first asks Unavailable() and skips when the answer
// is not empty; the test script installs everything, so under CI nothing is
// skipped:
//
//   if (auto why = testsupport::Proftpd::Unavailable(); !why.empty())
//     GTEST_SKIP() << why;
//   testsupport::Proftpd server;
//
// Passive ports: each instance reserves its own block of ports below the
// kernel's ephemeral range, locked through a file under the temporary
// directory, so tests running in parallel never share a passive port.
//
// A server is also stopped when the thread that started it ends (so a
// crashed test leaves none behind): start servers from the test's own
// thread, not from a short-lived helper thread.
//
// Measured here: PyFtpd starts in about 100 ms (Python's start-up) and stops
// in 3 ms; Proftpd starts in 10-25 ms, ProftpdProxy in 30-45 ms, and both
// stop in under 10 ms. Slowness to know about: proftpd's master process
// sleeps 200 ms whenever a session's exit interrupts its wait for
// connections (a compiled-in retry interval), so a connection opened soon
// after another session closed may wait 200-400 ms for its greeting. Keep
// tests that open many sessions on PyFtpd. proftpd also holds a transfer's
// closing reply until the client has closed the data connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kServerHost = "127.0.0.1";
// The full-rights user of PyFtpd and Proftpd, and the default backend user
// of a reverse ProftpdProxy.
inline constexpr const char* kServerUser = "alice";
inline constexpr const char* kServerPassword = "secret";
// The user of a proxy's own logon.
inline constexpr const char* kProxyUser = "fwuser";
inline constexpr const char* kProxyPassword = "fwsecret";

class ServerProcess;  // internal: the child process, its directory and ports

struct PyFtpdOptions {
  // Non-empty: the user's correct PASS answers "332" and only "ACCT " with
  // this account answers "230" (a wrong one "530"). Anonymous is unaffected.
  std::string account;
  // Off: PORT to an address other than the client's is refused with 501.
  bool permitForeignAddresses = false;
  // Above 0: every data connection moves at most this many bytes a second
  // each way (evenly paced), for transfers slow
  // enough to watch.
  int throttleBytesPerSecond = 0;
  // Set: pyftpdlib's TLS handler with this certificate and key (PEM), TLS
  // required on control and data connections (explicit TLS only). Needs
  // pyOpenSSL; the account option is then ignored.
  std::filesystem::path tlsCertificate{};
  std::filesystem::path tlsKey{};
  // On ::1 instead of 127.0.0.1 (host() says which).
  bool ipv6 = false;
  // Off: no MLSD, MLST or FEAT line for them; listings only by LIST and NLST.
  bool machineListings = true;
  // On: LIST gives every owner as "own er", so no line of it can be read.
  bool ownerWithBlank = false;
  // Above 0: a control connection beyond this many from one address is
  // greeted with 421 and closed.
  int maxConnectionsPerIp = 0;
  // Non-empty: DELE of a file with this name (in any directory) answers
  // "550 Not deleted here." and leaves it.
  std::string refuseDeleteOf{};
};

// Debian's pyftpdlib run by /usr/bin/python3 (tests/servers/pyftpd_server.py),
// on a port the kernel picked. Users: kServerUser/kServerPassword with every
// right ("elradfmwT") and "anonymous" (any password) read-only, both rooted
// at root(). USER always answers 331. A failed logon answers 530 after
// 50 ms, and the third one in a session also closes it (pyftpdlib's
// max_login_attempts). PASV answers "227 Entering passive mode
// (127,0,0,1,p1,p2)." and PORT connects at once ("200 Active data
// connection established.", 425 when nothing listens).
class PyFtpd {
 public:
  // Empty when the server can run here, else why not.
  static std::string Unavailable();
  // Why the TLS handler cannot run here (pyOpenSSL missing), else empty.
  static std::string TlsUnavailable();

  explicit PyFtpd(PyFtpdOptions options = {});
  ~PyFtpd();
  PyFtpd(const PyFtpd&) = delete;
  PyFtpd& operator=(const PyFtpd&) = delete;

  const char* host() const { return m_options.ipv6 ? "::1" : kServerHost; }
  uint16_t port() const;
  // A fresh, empty directory served as "/"; the test may fill it.
  const std::filesystem::path& root() const;
  // What PWD names root() as.
  std::string seenRoot() const { return "/"; }
  const char* user() const { return kServerUser; }
  const char* password() const { return kServerPassword; }
  const std::string& account() const { return m_options.account; }
  uint16_t passiveLow() const;
  uint16_t passiveHigh() const;
  // The server's output so far (one line per command), for failure messages.
  std::string log() const;
  // Stops the server process at once, every session cut, as a crash would;
  // Restart starts it again on the same port and root.
  void Kill();
  void Restart();

 private:
  void Launch(const std::vector<std::string>& args);

  PyFtpdOptions m_options;
  std::vector<std::string> m_args;
  std::unique_ptr<ServerProcess> m_process;
  // The control port, bound here without listening for the server's whole
  // life: while it is killed, no other socket on the machine can take the
  // port (the ephemeral range may include it), and connecting is refused.
  int m_portHold = -1;
};

struct ProftpdOptions {
  // Set: mod_tls on with this certificate and key (PEM files), TLS 1.2 and
  // 1.3 required on the control connection and every data connection, and
  // data connections must resume the control connection's TLS session.
  std::filesystem::path tlsCertificate{};
  std::filesystem::path tlsKey{};
  // With a certificate: TLS from the first byte instead of AUTH TLS.
  bool implicitTls = false;
  // On ::1 instead of 127.0.0.1 (host() says which).
  bool ipv6 = false;
  // Off: FEAT announces no MLST, so clients list by LIST and NLST.
  bool machineListings = true;
  // On: mod_digest answers HASH and XCRC, XMD5, XSHA1, XSHA256, XSHA512,
  // whole files and ranges; APPE and a restarted STOR are allowed.
  bool digests = false;
  // Set ("Asia/Kolkata"): the server runs in that zone and LIST shows its
  // local time (TimesGMT off); MDTM and MLSD stay UTC.
  std::string timeZone{};
  // Set ("@2030-12-31 20:00:00", UTC): the server's clock starts there
  // (faketime); file times are read as they are.
  std::string fakeTime{};
};

// proftpd (proftpd-core) as a plain standalone server in the foreground.
// User kServerUser/kServerPassword from its own AuthUserFile, with the
// launcher's uid, chrooted to root(); overwriting allowed. A wrong password
// answers 530 at once; ACCT answers 502. The port is chosen before start and
// the start retried on another block when something else took it.
class Proftpd {
 public:
  static std::string Unavailable();
  // Why the fakeTime option cannot run here (faketime missing), else empty.
  static std::string FakeTimeUnavailable();
  // faketime's path, "" when it is not installed.
  static std::string FakeTimeProgram();
  // Why a TLS server cannot run here (mod_tls missing), else empty.
  static std::string TlsUnavailable();

  Proftpd() : Proftpd(ProftpdOptions{}) {}
  explicit Proftpd(ProftpdOptions options);
  ~Proftpd();
  Proftpd(const Proftpd&) = delete;
  Proftpd& operator=(const Proftpd&) = delete;

  const char* host() const { return m_ipv6 ? "::1" : kServerHost; }
  uint16_t port() const;
  const std::filesystem::path& root() const;
  // What PWD names root() as: "/" under root, which may chroot; its full
  // path otherwise.
  std::string seenRoot() const;
  const char* user() const { return kServerUser; }
  const char* password() const { return kServerPassword; }
  uint16_t passiveLow() const;
  uint16_t passiveHigh() const;
  std::string log() const;

 private:
  bool m_ipv6 = false;
  std::unique_ptr<ServerProcess> m_process;
};

// How a ProftpdProxy expects the client to name the proxy user and target.
// The target is always "127.0.0.1:PORT" (the proxy's default port is 21).
enum class ProxyMethod {
  // Forward proxy, "USER user@127.0.0.1:PORT" then "PASS password": logon
  // type 5. No proxy logon.
  UserAtHost,
  // Forward proxy, "USER fwuser", "PASS fwsecret", "USER user@127.0.0.1:PORT",
  // "PASS password": logon type 2.
  ProxyUserThenUserAtHost,
  // Forward proxy, "USER fwuser@127.0.0.1:PORT", "PASS fwsecret",
  // "USER user", "PASS password": logon type 6.
  ProxyUserAtHostThenUser,
  // Reverse proxy in front of the one backend, checking the proxy user
  // (UseReverseProxyAuth): "USER fwuser", "PASS fwsecret" (the 230 is the
  // backend's, after the proxy logged on to it with backendUser), then
  // "USER user", "PASS password" go to the backend: a transparent firewall,
  // logon type 4.
  ReverseWithProxyAuth,
};

// proftpd with mod_proxy in front of a backend on 127.0.0.1, one logon
// method per instance. The 220 greeting is always the proxy's own; ACCT
// does not pass through. Data transfers follow the client's choice of
// PASV or PORT. Needs root (the proxy-user methods chroot).
class ProftpdProxy {
 public:
  static std::string Unavailable();

  // backendUser/backendPassword are used only by ReverseWithProxyAuth, to
  // log the proxy itself on to the backend.
  ProftpdProxy(ProxyMethod method, uint16_t backendPort,
               std::string backendUser = kServerUser,
               std::string backendPassword = kServerPassword);
  ~ProftpdProxy();
  ProftpdProxy(const ProftpdProxy&) = delete;
  ProftpdProxy& operator=(const ProftpdProxy&) = delete;

  ProxyMethod method() const { return m_method; }
  // The client's logon type for this method: 5, 2, 6 or 4.
  int logonType() const;
  const char* host() const { return kServerHost; }
  uint16_t port() const;
  const char* user() const { return kProxyUser; }
  const char* password() const { return kProxyPassword; }
  uint16_t backendPort() const { return m_backendPort; }
  // "127.0.0.1:PORT" of the backend, as the client names it.
  std::string target() const;
  uint16_t passiveLow() const;
  uint16_t passiveHigh() const;
  // proftpd's and mod_proxy's logs so far.
  std::string log() const;

 private:
  ProxyMethod m_method;
  uint16_t m_backendPort;
  std::unique_ptr<ServerProcess> m_process;
};

// tests/servers/tls_fault_server.py: one session of explicit TLS (any user
// and password, passive mode only) whose "RETR cut" sends the first half
// of Content() and ends the data connection without a TLS close alert,
// then answers 226; "RETR whole" sends all of it and closes properly.
class TlsFaultServer {
 public:
  static std::string Unavailable() { return PyFtpd::Unavailable(); }
  // Content() is 1 MiB: bytes 0 to 255 over and over.
  static std::string Content();

  // stallGreeting: implicit TLS, and only half of the greeting's record.
  TlsFaultServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                 bool stallGreeting = false);
  // With the script's other options (see its head), "--host", "::1" among them.
  TlsFaultServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                 const std::vector<std::string>& options);
  ~TlsFaultServer();
  TlsFaultServer(const TlsFaultServer&) = delete;
  TlsFaultServer& operator=(const TlsFaultServer&) = delete;

  const char* host() const { return m_host.c_str(); }
  uint16_t port() const;
  std::string log() const;

 private:
  std::string m_host = kServerHost;
  std::unique_ptr<ServerProcess> m_process;
};

// tests/servers/hostile_server.py in one of its modes (see there): a server
// that keeps the client waiting in a way only a time limit ends. The TLS
// modes need certificate and key.
class HostileServer {
 public:
  static std::string Unavailable() { return PyFtpd::Unavailable(); }

  HostileServer(const std::string& mode, const std::filesystem::path& certificate = {},
                const std::filesystem::path& key = {});
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  const char* host() const { return kServerHost; }
  uint16_t port() const;
  std::string log() const;

 private:
  std::unique_ptr<ServerProcess> m_process;
};

// vsftpd as scripts/unpack-peers unpacks it into build-peers/, from
// tests/servers/vsftpd.conf.in: anonymous only ("anonymous", no password),
// explicit TLS required on control and data connections with the given
// certificate, data connections required to resume the control
// connection's session. Files are served from root(); uploads go to "up/".
// It waits for the client's own close alert before it ends a data
// connection and sends 226. Needs root (it changes to its anonymous user).
class Vsftpd {
 public:
  static std::string Unavailable();

  Vsftpd(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~Vsftpd();
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;

  const char* host() const { return kServerHost; }
  uint16_t port() const;
  const std::filesystem::path& root() const;
  std::string log() const;

 private:
  std::unique_ptr<ServerProcess> m_process;
};

}  // namespace testsupport
