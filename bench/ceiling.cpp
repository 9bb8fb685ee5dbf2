// The reference the 4096-byte transfers are held against: a bare FTP client
// that logs on, asks for PASV and moves one file with a plain recv/write (or
// read/send) loop of a fixed chunk, and nothing else. It is a measuring
// stick, not part of the component, so it talks to the system directly.
// "splice" downloads through a pipe with splice(2) in pieces of CHUNK bytes
// (default 1 MiB), no byte through user space: the fastest a client can
// take a file in, whatever else it does.
//
//   ceiling get|put|splice HOST PORT USER PASS REMOTE LOCAL [CHUNK]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ceiling: %s\n", what.c_str());
  std::exit(1);
}

int ConnectTo(const char* host, unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &to.sin_addr) != 1) Fail("bad address");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Fail("connect");
  return fd;
}

class Control {
 public:
  explicit Control(int fd) : m_fd(fd) {}

  // The last line of one reply (multi-line replies end on "NNN ").
  std::string Reply() {
    std::string first = Line(), line = first;
    if (first.size() > 3 && first[3] == '-')
      while (!(line.size() > 3 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ')) line = Line();
    return line;
  }

  std::string Command(const std::string& text, char expect) {
    Send(text);
    std::string reply = Reply();
    if (reply.empty() || reply[0] != expect) Fail(text.substr(0, 4) + ": " + reply);
    return reply;
  }

  void Send(const std::string& text) {
    std::string line = text + "\r\n";
    if (::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) Fail("send");
  }

 private:
  std::string Line() {
    std::string line;
    for (;;) {
      if (m_pos == m_end) {
        ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
        if (n <= 0) Fail("control connection closed");
        m_pos = 0;
        m_end = static_cast<size_t>(n);
      }
      char c = m_buffer[m_pos++];
      if (c == '\n') break;
      if (c != '\r') line += c;
    }
    return line;
  }

  int m_fd;
  char m_buffer[512];
  size_t m_pos = 0, m_end = 0;
};

unsigned PasvPort(const std::string& reply) {
  size_t open = reply.find('(');
  if (open == std::string::npos) Fail("PASV: " + reply);
  unsigned n[6];
  if (std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
    Fail("PASV: " + reply);
  return n[4] * 256 + n[5];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) Fail("usage: ceiling get|put|splice HOST PORT USER PASS REMOTE LOCAL [CHUNK]");
  const std::string mode = argv[1];
  const char* host = argv[2];
  const bool splicing = mode == "splice";
  const size_t chunk = argc > 8 ? std::strtoul(argv[8], nullptr, 10) : splicing ? 1 << 20 : 4096;
  if (mode != "get" && mode != "put" && !splicing) Fail("mode is get, put or splice");
  if (chunk == 0) Fail("chunk must be positive");

  const bool download = mode != "put";
  int fileFd = download ? ::open(argv[7], O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open(argv[7], O_RDONLY);
  if (fileFd < 0) Fail(std::string("open ") + argv[7]);

  Control control(ConnectTo(host, static_cast<unsigned>(std::atoi(argv[3]))));
  if (control.Reply()[0] != '2') Fail("greeting");
  control.Send(std::string("USER ") + argv[4]);
  if (control.Reply()[0] == '3') control.Command(std::string("PASS ") + argv[5], '2');
  control.Command("TYPE I", '2');
  unsigned dataPort = PasvPort(control.Command("PASV", '2'));
  int data = ConnectTo(host, dataPort);
  control.Command((download ? "RETR " : "STOR ") + std::string(argv[6]), '1');

  // The fixed chunk lives on the stack, as a plain loop would have it; other
  // sizes (for experiments) on the heap.
  char fixed[4096];
  std::vector<char> other(chunk == sizeof fixed || splicing ? 0 : chunk);
  char* buffer = chunk == sizeof fixed ? fixed : other.data();
  if (splicing) {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) Fail("pipe");
    ::fcntl(pipeFd[1], F_SETPIPE_SZ, static_cast<int>(chunk));
    for (;;) {
      ssize_t n = ::splice(data, nullptr, pipeFd[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0) Fail("splice from the socket");
      if (n == 0) break;
      while (n > 0) {
        const ssize_t k = ::splice(pipeFd[0], nullptr, fileFd, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
        if (k <= 0) Fail("splice into the file");
        n -= k;
      }
    }
  } else if (download) {
    for (;;) {
      ssize_t n = ::recv(data, buffer, chunk, 0);
      if (n < 0) Fail("recv");
      if (n == 0) break;
      if (::write(fileFd, buffer, static_cast<size_t>(n)) != n) Fail("write");
    }
  } else {
    for (;;) {
      ssize_t n = ::read(fileFd, buffer, chunk);
      if (n < 0) Fail("read");
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t k = ::send(data, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (k <= 0) Fail("send");
        done += k;
      }
    }
  }
  ::close(data);
  ::close(fileFd);
  std::string closing = control.Reply();
  if (closing.empty() || closing[0] != '2') Fail("closing reply: " + closing);
  control.Send("QUIT");
  return 0;
}
