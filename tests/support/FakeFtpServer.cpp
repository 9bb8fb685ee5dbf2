/*
 * Plays the server side of an FTP session from a script that the test composes beforehand. Builder
 * calls append closures to m_steps and must come before Start(), which runs them in order on one
 * thread, against a current control connection and at most one current data connection. A step
 * that returns false ends the script; one that just calls Fail() lets it go on, and Verify()
 * reports both. The script thread uses the sockets until it is joined, while m_mutex guards the
 * transcripts, received data, counters and failures that the test may read meanwhile.
 */
#include "tests/support/FakeFtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits are cut into slices so a stop request is seen quickly.
constexpr milliseconds kPollSlice{20};
// A client that never ends its line must not make the server hold unbounded data.
constexpr std::size_t kMaxCommandLine = 8 << 20;  // room for a megabyte argument

// Makes bytes readable in failure messages without ambiguity. Byte 0x01 becomes \x01, while a
// backslash that was really sent is doubled, so the two cannot be confused.
std::string Printable(const std::string& bytes) {
    std::string out;
    // The type must be unsigned: a plain char may be negative, and byte 0xe9 would then reach
    // snprintf() sign-extended instead of printing as \xe9.
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string Quoted(const std::string& bytes) { return "\"" + Printable(bytes) + "\""; }

// Setting the caller's variable to -1 makes a repeated close harmless, which Finish() followed by
// the destructor depends on.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Ends a connection so that the client sees a reset, not an orderly end of stream. CloseFd() alone
// would not guarantee that.
void AbortFd(int& fd) {
    if (fd < 0) return;
    linger lin{};
    lin.l_onoff = 1;
    lin.l_linger = 0;  // close() then sends RST instead of FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    CloseFd(fd);
}

void NoDelay(int fd) {
    // Each write must leave as its own segment, or split lines get coalesced.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A listener on 127.0.0.1 with a system-chosen port; receiveBuffer > 0 is set
// before listen() so accepted sockets inherit a small window.
int OpenListener(uint16_t& port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("FakeFtpServer: socket() failed");
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr = Loopback(0);
    // With port 0 the system chooses during bind(), so the number can be read back only
    // afterwards. The backlog of 8 lets clients connect before a step gets round to accepting
    // them.
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("FakeFtpServer: cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// The listener opens here, so its port is known before Start() and a client that connects early
// waits in the backlog.
FakeFtpServer::FakeFtpServer() { m_controlListener = OpenListener(m_controlPort, 0); }

// The join must come before the closes, because the script thread still uses these descriptors.
// Waits made in poll slices notice m_stop after about 20 ms.
FakeFtpServer::~FakeFtpServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    CloseFd(m_data);
    CloseFd(m_control);
    for (int& fd : m_oldControls) CloseFd(fd);
    CloseFd(m_passiveListener);
    CloseFd(m_controlListener);
}

// ---- Configuration and builder ----

FakeFtpServer& FakeFtpServer::SetStepTimeout(milliseconds timeout) {
    // The script thread reads the settings without a lock, which is why they are frozen once it
    // may be running.
    if (m_started) throw std::logic_error("FakeFtpServer: configured after Start()");
    m_stepTimeout = timeout;
    return *this;
}

// chunk and pause slow down ReceiveDataToEnd(); a chunk of 0 means its normal 65536-byte reads.
// Call this before ListenPassive(), which gives the listener the receiveBuffer known at that
// moment.
FakeFtpServer& FakeFtpServer::SetSlowDataReader(std::size_t chunk, milliseconds pause, int receiveBuffer) {
    if (m_started) throw std::logic_error("FakeFtpServer: configured after Start()");
    m_slowChunk = chunk;
    m_slowPause = pause;
    m_slowReceiveBuffer = receiveBuffer;
    return *this;
}

// Every scripted step goes through here. Its run returns true to go on, even after recording a
// failure, and false to end the script; the description is what Verify() prints for a step that
// was not completed.
FakeFtpServer& FakeFtpServer::Add(std::string description, std::function<bool(FakeFtpServer&)> run) {
    if (m_started) throw std::logic_error("FakeFtpServer: step added after Start(): " + description);
    m_steps.push_back(Step{std::move(run), std::move(description)});
    return *this;
}

FakeFtpServer& FakeFtpServer::Send(std::string bytes) {
    return Add("Send " + Quoted(bytes), [bytes](FakeFtpServer& s) {
        // Placeholders are expanded when the step runs, not when it is added, so ListenPassive()
        // may come later in the builder chain.
        return s.WriteAll(s.m_control, s.Expand(bytes), "control");
    });
}

FakeFtpServer& FakeFtpServer::SendSplit(std::string bytes, std::size_t chunk, milliseconds pause) {
    // With a chunk of 0 the loop below would not advance.
    if (chunk == 0) chunk = 1;
    return Add("SendSplit " + Quoted(bytes), [bytes, chunk, pause](FakeFtpServer& s) {
        const std::string text = s.Expand(bytes);
        // The pause falls between pieces and not before the first: "220 Hi\r\n" with a chunk of 3
        // goes out as 3, 3 and 2 bytes with two pauses.
        for (std::size_t at = 0; at < text.size(); at += chunk) {
            if (at > 0) std::this_thread::sleep_for(pause);
            if (!s.WriteAll(s.m_control, text.substr(at, chunk), "control")) return false;
        }
        return true;
    });
}

FakeFtpServer& FakeFtpServer::SendRepeated(std::string unit, std::size_t total) {
    // An empty unit would keep the loop that builds the piece from ending.
    if (unit.empty()) throw std::logic_error("FakeFtpServer: SendRepeated with an empty unit");
    return Add("SendRepeated " + Quoted(unit) + " x " + std::to_string(total) + " bytes",
               [unit, total](FakeFtpServer& s) {
                   std::string piece;
                   while (piece.size() < 65536) piece += unit;
                   // Cut pieces at a multiple of the unit so the pattern runs on unbroken.
                   piece.resize(piece.size() - piece.size() % unit.size());
                   // With a 3-byte unit the piece is 65538 bytes, the first multiple not below
                   // 65536. A total of 100000 then goes out as 65538 and 34462 bytes, and the last
                   // unit may be cut short to meet the total exactly.
                   for (std::size_t sent = 0; sent < total && !s.Stopping();) {
                       const std::size_t n = std::min(piece.size(), total - sent);
                       if (!s.WriteAll(s.m_control, piece.substr(0, n), "control")) return false;
                       sent += n;
                   }
                   return !s.Stopping();
               });
}

// Returns false just when no line could be read. A wrong line is recorded as a failure but still
// returns true, so the script goes on to its reply and the client is not left waiting.
bool FakeFtpServer::ExpectLine(const std::string& want, Match how) {
    std::string raw;
    if (!ReadCommandLine(raw)) return false;
    const bool crlf = raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0;
    // ReadCommandLine() guarantees a final LF, so at least one character can go: "PWD\r\n" loses
    // two and "PWD\n" one, both leaving "PWD".
    std::string text = raw.substr(0, raw.size() - (crlf ? 2 : 1));
    {
        // The line is recorded before it is judged, so a wrong one shows in the transcript too.
        // The scope must end before the Fail() calls below, which lock m_mutex themselves.
        std::lock_guard lock(m_mutex);
        m_transcript.push_back(text);
        m_rawTranscript.push_back(raw);
    }
    if (!crlf) Fail("command line not ended by CR LF: " + Quoted(raw));
    if (how == Match::Exact && text != want)
        Fail("expected " + Quoted(want) + ", received " + Quoted(text));
    if (how == Match::Prefix && text.compare(0, want.size(), want) != 0)
        Fail("expected a line starting with " + Quoted(want) + ", received " + Quoted(text));
    return true;
}

FakeFtpServer& FakeFtpServer::Expect(std::string line) {
    return Add("Expect " + Quoted(line), [line](FakeFtpServer& s) { return s.ExpectLine(line, Match::Exact); });
}

FakeFtpServer& FakeFtpServer::ExpectPrefix(std::string prefix) {
    return Add("ExpectPrefix " + Quoted(prefix),
               [prefix](FakeFtpServer& s) { return s.ExpectLine(prefix, Match::Prefix); });
}

FakeFtpServer& FakeFtpServer::ExpectAny() {
    // Any text passes, but the line must still end with CR LF.
    return Add("ExpectAny", [](FakeFtpServer& s) { return s.ExpectLine({}, Match::Any); });
}

FakeFtpServer& FakeFtpServer::Close() {
    return Add("Close", [](FakeFtpServer& s) {
        // Closes the sending side alone: the client sees the end of the stream, and m_control
        // stays readable for a WaitForClientClose() after it.
        if (s.m_control >= 0) ::shutdown(s.m_control, SHUT_WR);
        return true;
    });
}

FakeFtpServer& FakeFtpServer::Reset() {
    return Add("Reset", [](FakeFtpServer& s) {
        // AbortFd() leaves m_control at -1, so a later step that needs the control connection
        // fails with a message until NextSession() supplies a new one.
        AbortFd(s.m_control);
        return true;
    });
}

FakeFtpServer& FakeFtpServer::WaitForClientClose() {
    return Add("WaitForClientClose", [](FakeFtpServer& s) {
        if (s.m_control < 0) {
            s.Fail("WaitForClientClose: no control connection");
            return false;
        }
        // Bytes that arrived behind the last command line are already in m_pending and count as
        // extra input too. The clear() is needed because a moved-from string has no specified
        // content.
        std::string extra = std::move(s.m_pending);
        s.m_pending.clear();
        bool closed = false;
        // Set once for the whole step, so a client that keeps sending cannot put it off.
        auto deadline = s.StepDeadline();
        char buf[4096];
        while (!closed && s.WaitReadable(s.m_control, deadline)) {
            // MSG_DONTWAIT keeps the read from blocking past the deadline if the readiness
            // reported by poll() has gone by now; EAGAIN then leads back to the wait.
            ssize_t n = ::recv(s.m_control, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) extra.append(buf, static_cast<std::size_t>(n));
            // A reset is how a client that leaves unread replies behind closes.
            else if (n == 0 || errno == ECONNRESET) closed = true;
            else if (errno != EAGAIN && errno != EINTR) break;
        }
        {
            std::lock_guard lock(s.m_mutex);
            s.m_trailing += extra;
        }
        // Extra bytes are recorded as a failure, yet the step succeeds if the client then closed,
        // so the rest of the script still runs.
        if (!extra.empty()) s.Fail("client sent " + Quoted(extra) + " before closing");
        if (!closed) s.Fail("client did not close the control connection");
        return closed;
    });
}

FakeFtpServer& FakeFtpServer::NextSession() {
    return Add("NextSession", [](FakeFtpServer& s) {
        int fd = s.AcceptOn(s.m_controlListener, "control connection");
        if (fd < 0) return false;
        // The earlier connection is kept open, so the client sees no close on it here; RunScript()
        // half-closes it when the script ends.
        if (s.m_control >= 0) s.m_oldControls.push_back(s.m_control);
        s.m_control = fd;
        // Left-over bytes belong to the old connection and must not be read as the first command
        // of the new one.
        s.m_pending.clear();
        std::lock_guard lock(s.m_mutex);
        ++s.m_controlCount;
        return true;
    });
}

FakeFtpServer& FakeFtpServer::Sleep(milliseconds duration) {
    return Add("Sleep", [duration](FakeFtpServer& s) {
        auto until = Clock::now() + duration;
        while (!s.Stopping() && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(kPollSlice, until - Clock::now()));
        return !s.Stopping();
    });
}

FakeFtpServer& FakeFtpServer::AnswerAll(std::string greeting,
                                        std::function<std::string(const std::string&)> answer) {
    // Serves any number of control connections at once, taking each reply from the callback. The
    // step lasts until Finish() has been called and all clients have closed, or until a stop, so
    // it belongs at the end of a script.
    return Add("AnswerAll", [greeting, answer](FakeFtpServer& s) {
        struct Peer {
            int fd;
            // Each connection keeps its own unfinished line, so fragments from different clients
            // do not mix.
            std::string pending;
        };
        std::vector<Peer> peers;
        if (s.m_control >= 0) peers.push_back(Peer{s.m_control, std::move(s.m_pending)});
        s.m_pending.clear();
        s.m_control = -1;  // owned by the loop from here on
        // Replies go out without the step's failure reporting: a client may
        // well close without waiting for them.
        auto reply = [](int fd, const std::string& bytes) {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        };
        bool first;
        {
            std::lock_guard lock(s.m_mutex);
            // As the first step it must greet the connection that RunScript() accepted. After
            // other steps the greeting is left to them, while connections accepted in the loop
            // below get it in any case.
            first = s.m_stepsRun == 0;
        }
        if (first && !peers.empty()) reply(peers.front().fd, greeting);
        bool ok = true;
        while (!s.Stopping() && !(s.m_finishing && peers.empty())) {
            std::vector<pollfd> fds;
            for (const Peer& p : peers) fds.push_back(pollfd{p.fd, POLLIN, 0});
            // The listener goes last, so fds[i] belongs to peers[i]. To keep that true, peers
            // closed in the loop are just marked with -1 and erased after it, and new ones are
            // added later still.
            fds.push_back(pollfd{s.m_controlListener, POLLIN, 0});
            // The short timeout brings the loop back to check m_stop and m_finishing even when no
            // client sends anything.
            if (::poll(fds.data(), fds.size(), static_cast<int>(kPollSlice.count())) <= 0) continue;
            // Earlier connections first, so a line sent on an old connection
            // before a new one was opened lands first in the transcript.
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Peer& p = peers[i];
                char buf[65536];
                ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n > 0) p.pending.append(buf, static_cast<std::size_t>(n));
                // One read may hold several commands: "A\r\nB\r\nC" gets two answers in order, and
                // "C" waits in pending for its line end.
                for (std::size_t lf; (lf = p.pending.find('\n')) != std::string::npos;) {
                    std::string raw = p.pending.substr(0, lf + 1);
                    p.pending.erase(0, lf + 1);
                    const bool crlf = raw.size() >= 2 && raw[raw.size() - 2] == '\r';
                    std::string text = raw.substr(0, raw.size() - (crlf ? 2 : 1));
                    {
                        std::lock_guard lock(s.m_mutex);
                        s.m_transcript.push_back(text);
                        s.m_rawTranscript.push_back(raw);
                    }
                    // The callback runs on the script thread with m_mutex released, so it may call
                    // transcript() and will find the current line there.
                    reply(p.fd, answer(text));
                }
                if (p.pending.size() > kMaxCommandLine) {
                    s.Fail("command line longer than " + std::to_string(kMaxCommandLine) + " bytes");
                    ok = false;
                    // Pretending the connection ended sends it through the close below. The loop
                    // goes on for the other clients, and ok makes the step fail at the end.
                    n = 0;
                }
                if (n <= 0) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
            peers.erase(std::remove_if(peers.begin(), peers.end(), [](const Peer& p) { return p.fd < 0; }),
                        peers.end());
            if (fds.back().revents & POLLIN) {
                int fd = ::accept4(s.m_controlListener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    NoDelay(fd);
                    {
                        std::lock_guard lock(s.m_mutex);
                        ++s.m_controlCount;
                    }
                    reply(fd, greeting);
                    peers.push_back(Peer{fd, {}});
                }
            }
        }
        // Peers are left here just after a stop, since a normal end requires the list to be empty.
        for (Peer& p : peers) ::close(p.fd);
        return ok && !s.Stopping();
    });
}

// ---- Data connection steps ----

FakeFtpServer& FakeFtpServer::ListenPassive() {
    // This is not a step: it acts at once, so the passive port is fixed before the script starts.
    // A repeated call keeps the existing listener and its port.
    if (m_started) throw std::logic_error("FakeFtpServer: ListenPassive() after Start()");
    if (m_passiveListener < 0) m_passiveListener = OpenListener(m_passivePort, m_slowReceiveBuffer);
    return *this;
}

FakeFtpServer& FakeFtpServer::AcceptData() {
    return Add("AcceptData", [](FakeFtpServer& s) {
        if (s.m_passiveListener < 0) {
            s.Fail("AcceptData without ListenPassive()");
            return false;
        }
        int fd = s.AcceptOn(s.m_passiveListener, "data connection");
        if (fd < 0) return false;
        // Applied to the accepted socket as well, which covers a buffer size set after the
        // listener was opened.
        s.ApplySlowReader(fd);
        s.SetDataSocket(fd);
        return true;
    });
}

FakeFtpServer& FakeFtpServer::ExpectNoDataConnection(milliseconds window) {
    return Add("ExpectNoDataConnection", [window](FakeFtpServer& s) {
        if (s.m_passiveListener < 0) {
            s.Fail("ExpectNoDataConnection without ListenPassive()");
            return false;
        }
        // Success takes the full window, because the step must wait it out. A connection already
        // in the backlog from before the step counts as unexpected too.
        if (s.WaitReadable(s.m_passiveListener, Clock::now() + window)) {
            int fd = ::accept4(s.m_passiveListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                // This lock ends with the enclosing block, before the Fail() below takes the same
                // mutex.
                std::lock_guard lock(s.m_mutex);
                ++s.m_dataCount;
            }
            s.Fail("a data connection arrived where none was expected");
        }
        return !s.Stopping();
    });
}

// Returns a connected socket, or -1 with the reason in why. It does not call Fail() for a failed
// attempt, because ExpectActiveRefusedAt() wants exactly that outcome.
int FakeFtpServer::ConnectToPort(const std::string& from, const std::string& at, std::string& why) {
    std::string port;
    // The loop runs to the end, so the latest PORT wins. A step such as ExpectPrefix() must have
    // read the command first, or it is not in the transcript.
    for (const std::string& line : transcript())
        if (line.size() > 5 && strncasecmp(line.c_str(), "PORT ", 5) == 0) port = line.substr(5);
    unsigned h[4], p[2];
    // Catches anything behind the sixth number: "127,0,0,1,195,80" converts 6 items and is
    // accepted, "127,0,0,1,195,80x" converts 7 and is not.
    char tail;
    if (std::sscanf(port.c_str(), "%u,%u,%u,%u,%u,%u%c", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1], &tail) != 6 ||
        h[0] > 255 || h[1] > 255 || h[2] > 255 || h[3] > 255 || p[0] > 255 || p[1] > 255) {
        why = "no usable PORT command (last: " + Quoted(port) + ")";
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    // High byte first: 195 << 8 | 80 is 50000. The range check above keeps each value within its
    // byte.
    addr.sin_port = htons(static_cast<uint16_t>(p[0] << 8 | p[1]));
    // A given address replaces the one from PORT, but the port stays.
    if (!at.empty() && ::inet_pton(AF_INET, at.c_str(), &addr.sin_addr) != 1) {
        why = "bad address " + Quoted(at);
        return -1;
    }
    // Non-blocking, so that connect() can be waited for in slices that notice a stop. The socket
    // stays that way, which suits the later reads and writes with MSG_DONTWAIT.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = "socket() failed";
        return -1;
    }
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            why = "cannot bind to " + Quoted(from);
            return -1;
        }
    }
    // The receive buffer has to be set before connect() to influence the window offered in the
    // handshake.
    ApplySlowReader(fd);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && errno == EINPROGRESS) {
        auto deadline = StepDeadline();
        pollfd pfd{fd, POLLOUT, 0};
        while (!Stopping() && Clock::now() < deadline && ::poll(&pfd, 1, kPollSlice.count()) == 0) {
        }
        // A refused connection also ends the poll, so SO_ERROR has to tell success from failure.
        // After a timeout revents is 0 and ok stays false.
        int err = 0;
        socklen_t len = sizeof err;
        ok = (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
        ::close(fd);
        // ExpectActiveRefusedAt() recognises a refusal by the opening words "cannot connect", so
        // the two must change together.
        why = "cannot connect to " + Quoted(port) + (at.empty() ? "" : " at " + at);
        return -1;
    }
    return fd;
}

FakeFtpServer& FakeFtpServer::ConnectActive(std::string from) {
    return Add("ConnectActive" + (from.empty() ? "" : " from " + from), [from](FakeFtpServer& s) {
        std::string why;
        int fd = s.ConnectToPort(from, "", why);
        if (fd < 0) {
            s.Fail("ConnectActive: " + why);
            return false;
        }
        s.SetDataSocket(fd);
        return true;
    });
}

FakeFtpServer& FakeFtpServer::ExpectActiveRefusedAt(std::string at) {
    return Add("ExpectActiveRefusedAt " + at, [at](FakeFtpServer& s) {
        std::string why;
        // The address serves as both source and destination, so it must be one this machine can
        // bind to.
        int fd = s.ConnectToPort(at, at, why);
        if (fd >= 0) {
            ::close(fd);
            s.Fail("ExpectActiveRefusedAt: the client's listener answered at " + at);
        } else if (why.rfind("cannot connect", 0) != 0) {
            s.Fail("ExpectActiveRefusedAt: " + why);
        }
        return true;
    });
}

FakeFtpServer& FakeFtpServer::SendData(std::string bytes) {
    // Data goes out as given: placeholders such as {PASV} are expanded on the control connection
    // but not here.
    return Add("SendData (" + std::to_string(bytes.size()) + " bytes)",
               [bytes](FakeFtpServer& s) { return s.WriteAll(s.m_data, bytes, "data"); });
}

FakeFtpServer& FakeFtpServer::SendDataPattern(std::size_t size) {
    return Add("SendDataPattern (" + std::to_string(size) + " bytes)",
               [size](FakeFtpServer& s) { return s.WriteAll(s.m_data, Pattern(size), "data"); });
}

FakeFtpServer& FakeFtpServer::ReceiveDataToEnd() {
    return Add("ReceiveDataToEnd", [](FakeFtpServer& s) {
        if (s.m_data < 0) {
            s.Fail("ReceiveDataToEnd without a data connection");
            return false;
        }
        std::string received;
        std::vector<char> buf(s.m_slowChunk > 0 ? s.m_slowChunk : 65536);
        bool ended = false;
        std::string error;
        auto deadline = s.StepDeadline();
        while (!ended && error.empty() && s.WaitReadable(s.m_data, deadline)) {
            ssize_t n = ::recv(s.m_data, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf.data(), static_cast<std::size_t>(n));
                deadline = s.StepDeadline();  // the deadline bounds silence, not the whole transfer
                if (s.m_slowPause.count() > 0) std::this_thread::sleep_for(s.m_slowPause);
            } else if (n == 0) {
                ended = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                error = std::strerror(errno);
            }
        }
        {
            // Recorded even when the transfer broke off, so a test can look at the partial data.
            // Each receive step adds one entry, whether or not the connection is the same.
            std::lock_guard lock(s.m_mutex);
            s.m_dataReceived.push_back(received);
        }
        if (!ended)
            s.Fail("data connection did not end (" + (error.empty() ? std::string("deadline") : error) + ") after " +
                   std::to_string(received.size()) + " bytes");
        // Our own side stays open after the client's end; CloseData() or ResetData() closes it.
        return ended;
    });
}

FakeFtpServer& FakeFtpServer::ReceiveData(std::size_t count) {
    return Add("ReceiveData (" + std::to_string(count) + " bytes)", [count](FakeFtpServer& s) {
        if (s.m_data < 0) {
            s.Fail("ReceiveData without a data connection");
            return false;
        }
        std::string received;
        std::vector<char> buf(65536);
        std::string error;
        auto deadline = s.StepDeadline();
        while (received.size() < count && error.empty() && s.WaitReadable(s.m_data, deadline)) {
            // The read is capped at what is still wanted, so bytes beyond count stay in the socket
            // for a later step: with count 70000 and 65536 received, at most 4464 more are asked
            // for.
            ssize_t n = ::recv(s.m_data, buf.data(), std::min(buf.size(), count - received.size()), MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf.data(), static_cast<std::size_t>(n));
                deadline = s.StepDeadline();
            } else if (n == 0) {
                error = "the client closed it";
            } else if (errno != EAGAIN && errno != EINTR) {
                error = std::strerror(errno);
            }
        }
        // Taken before received is moved away below, after which its size would no longer be
        // reliable.
        const bool whole = received.size() == count;
        {
            std::lock_guard lock(s.m_mutex);
            s.m_dataReceived.push_back(std::move(received));
        }
        if (!whole)
            s.Fail("ReceiveData: fewer than " + std::to_string(count) + " bytes (" +
                   (error.empty() ? std::string("deadline") : error) + ")");
        return whole;
    });
}

FakeFtpServer& FakeFtpServer::CloseData() {
    return Add("CloseData", [](FakeFtpServer& s) {
        // Unlike Close(), this closes both directions, so nothing more can be read from the client
        // on this connection.
        CloseFd(s.m_data);
        return true;
    });
}

FakeFtpServer& FakeFtpServer::ResetData() {
    return Add("ResetData", [](FakeFtpServer& s) {
        AbortFd(s.m_data);
        return true;
    });
}

// ---- Running ----

void FakeFtpServer::Start() {
    // exchange() tests and sets in one operation, so of two racing calls just one starts a thread.
    if (m_started.exchange(true)) throw std::logic_error("FakeFtpServer: started twice");
    m_thread = std::thread([this] { RunScript(); });
}

void FakeFtpServer::RunScript() {
    // The first control connection needs no step of its own, but it must arrive within one step
    // timeout after Start().
    int fd = AcceptOn(m_controlListener, "control connection");
    if (fd >= 0) {
        m_control = fd;
        {
            std::lock_guard lock(m_mutex);
            ++m_controlCount;
        }
        for (Step& step : m_steps) {
            if (Stopping()) break;
            // The step runs without the lock, because steps lock m_mutex themselves. It is held
            // afterwards for the counter, which Verify() uses to name the step that stopped.
            bool go_on = step.run(*this);
            std::lock_guard lock(m_mutex);
            if (go_on) ++m_stepsRun;
            else break;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // The test of fd matters for an empty script: 0 of 0 steps would otherwise count as
        // complete without any client.
        m_completed = m_stepsRun == m_steps.size() && fd >= 0;
    }
    // Half-close everything so a client still waiting for a reply sees the end
    // of the stream instead of hanging; full close waits for Finish() so that
    // unread client bytes cannot turn into a reset that eats our last reply.
    if (m_control >= 0) ::shutdown(m_control, SHUT_WR);
    for (int old : m_oldControls) ::shutdown(old, SHUT_WR);
    if (m_data >= 0) ::shutdown(m_data, SHUT_WR);
    // Set last, after the half-closes, because Finish() takes it as the sign that the script ended
    // in time.
    m_done = true;
}

bool FakeFtpServer::Finish(milliseconds deadline) {
    if (!m_started) return false;
    // Ends AnswerAll() once its clients have gone; it does not interrupt other steps, as m_stop
    // does.
    m_finishing = true;
    auto until = Clock::now() + deadline;
    while (!m_done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Read before m_stop is set: the stopped thread sets m_done as well, and a later look would
    // take a cut-off script for one that ended in time.
    const bool inTime = m_done;
    if (!inTime) {
        m_stop = true;
        Fail("script still running at the Finish deadline");
    }
    // After this join nothing else uses the sockets, so they can be closed. A second call, as when
    // Verify() follows Finish(), finds no thread to join and descriptors already at -1.
    if (m_thread.joinable()) m_thread.join();
    CloseFd(m_data);
    CloseFd(m_control);
    for (int& old : m_oldControls) CloseFd(old);
    std::lock_guard lock(m_mutex);
    return inTime && m_completed;
}

::testing::AssertionResult FakeFtpServer::Verify() {
    if (!m_started) return ::testing::AssertionFailure() << "fake server was never started";
    // The result can be ignored because m_completed and m_failures hold the same facts. The call
    // must precede the lock, since Finish() takes m_mutex itself.
    Finish();
    std::lock_guard lock(m_mutex);
    // Both conditions are needed: a wrong command leaves a failure in a script that ran to its
    // end, and completion alone would hide it.
    if (m_completed && m_failures.empty()) return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure();
    for (const std::string& failure : m_failures) result << "\n  " << failure;
    if (m_controlCount == 0) result << "\n  no control connection was accepted";
    else if (m_stepsRun < m_steps.size()) {
        // m_stepsRun counts finished steps, so it is also the index of the one that stopped: with
        // 2 of 5 done this reports step 3 and lists the descriptions from index 2 on.
        result << "\n  script stopped at step " << m_stepsRun + 1 << " of " << m_steps.size() << ":";
        for (std::size_t i = m_stepsRun; i < m_steps.size(); ++i) result << "\n    " << m_steps[i].description;
    }
    result << "\n  transcript:";
    // The raw lines are shown so that a missing CR can be seen.
    for (const std::string& line : m_rawTranscript) result << "\n    " << Quoted(line);
    return result;
}

// ---- Results ----

std::vector<std::string> FakeFtpServer::transcript() const {
    // The result is a copy made under the lock, so a test may call this while the script is
    // running; the same goes for the getters below.
    std::lock_guard lock(m_mutex);
    return m_transcript;
}

std::vector<std::string> FakeFtpServer::rawTranscript() const {
    std::lock_guard lock(m_mutex);
    return m_rawTranscript;
}

std::string FakeFtpServer::trailingBytes() const {
    std::lock_guard lock(m_mutex);
    return m_trailing;
}

std::vector<std::string> FakeFtpServer::dataReceived() const {
    std::lock_guard lock(m_mutex);
    return m_dataReceived;
}

std::vector<std::string> FakeFtpServer::failures() const {
    std::lock_guard lock(m_mutex);
    return m_failures;
}

int FakeFtpServer::controlConnections() const {
    std::lock_guard lock(m_mutex);
    return m_controlCount;
}

int FakeFtpServer::dataConnections() const {
    std::lock_guard lock(m_mutex);
    return m_dataCount;
}

std::string FakeFtpServer::Pattern(std::size_t size) {
    // A hash of the position, so a chunk sent twice or skipped shows up at any offset.
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps, so the bytes are the same on every run. Position 0 gives 0;
        // position 1 gives 0x9e3779b1, after the shift and xor 0x9e3645df, and so the byte 0x45. A
        // shorter pattern is the beginning of a longer one.
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
        x ^= x >> 15;
        out[i] = static_cast<char>((x >> 8) & 0xff);
    }
    return out;
}

// ---- Helpers ----

void FakeFtpServer::Fail(std::string message) {
    // Callers must not hold m_mutex. Recording a failure does not end the script; the step's
    // return value decides that.
    std::lock_guard lock(m_mutex);
    m_failures.push_back(std::move(message));
}

bool FakeFtpServer::Stopping() const { return m_stop; }

// Counts from the moment of the call, so calling it again after progress extends the wait.
Clock::time_point FakeFtpServer::StepDeadline() const { return Clock::now() + m_stepTimeout; }

// False means the deadline passed, a stop was requested or poll() failed. Waiting in slices, with
// 50 ms left as 20, 20 and 10, is what lets a stop through.
bool FakeFtpServer::WaitReadable(int fd, Clock::time_point deadline) {
    pollfd pfd{fd, POLLIN, 0};
    while (!Stopping()) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        int rc = ::poll(&pfd, 1, static_cast<int>(std::min(left, kPollSlice).count()));
        if (rc > 0) return true;  // readable, closed or in error: the caller's read tells which
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

// Waits first, because accept4() on its own would block without noticing a stop or the deadline.
// Each -1 has its failure recorded already, so callers just return false.
int FakeFtpServer::AcceptOn(int listener, const char* what) {
    if (!WaitReadable(listener, StepDeadline())) {
        Fail(std::string("no ") + what + " arrived" + (Stopping() ? " (stopped)" : " before the deadline"));
        return -1;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) Fail(std::string("accepting the ") + what + " failed: " + std::strerror(errno));
    else NoDelay(fd);
    return fd;
}

// Sends everything or records why it could not. The deadline is renewed after each successful
// send, so it limits how long the client may stop reading, not the whole transfer.
bool FakeFtpServer::WriteAll(int fd, const std::string& bytes, const char* what) {
    if (fd < 0) {
        Fail(std::string("no ") + what + " connection to send on");
        return false;
    }
    std::size_t sent = 0;
    auto deadline = StepDeadline();
    while (sent < bytes.size()) {
        // MSG_DONTWAIT makes a full send buffer show up as EAGAIN, which leads to the sliced wait
        // below; MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            deadline = StepDeadline();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Fail(std::string("sending on the ") + what + " connection failed after " + std::to_string(sent) +
                 " bytes: " + std::strerror(errno));
            return false;
        }
        pollfd pfd{fd, POLLOUT, 0};
        while (!Stopping() && Clock::now() < deadline && ::poll(&pfd, 1, kPollSlice.count()) == 0) {
        }
        if (Stopping() || Clock::now() >= deadline) {
            Fail(std::string("the client stopped reading the ") + what + " connection after " +
                 std::to_string(sent) + " bytes");
            return false;
        }
    }
    return true;
}

// Yields one line including its LF, so that the caller can check for the CR. Bytes behind it stay
// in m_pending, where the next call finds commands that were sent together.
bool FakeFtpServer::ReadCommandLine(std::string& raw) {
    if (m_control < 0) {
        Fail("no control connection to read from");
        return false;
    }
    // One deadline covers the whole line; single bytes arriving slowly do not renew it.
    auto deadline = StepDeadline();
    char buf[4096];
    for (;;) {
        std::size_t lf = m_pending.find('\n');
        if (lf != std::string::npos) {
            raw = m_pending.substr(0, lf + 1);
            m_pending.erase(0, lf + 1);
            return true;
        }
        if (m_pending.size() > kMaxCommandLine) {
            Fail("command line longer than " + std::to_string(kMaxCommandLine) + " bytes");
            return false;
        }
        if (!WaitReadable(m_control, deadline)) {
            Fail("no command line before the deadline" + (m_pending.empty() ? "" : ", partial " + Quoted(m_pending)));
            return false;
        }
        ssize_t n = ::recv(m_control, buf, sizeof buf, MSG_DONTWAIT);
        // The case n == 0 is tested apart from errno, which recv() does not set at an orderly end
        // of the stream.
        if (n > 0) m_pending.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Fail(std::string("control connection ") + (n == 0 ? "closed" : std::strerror(errno)) +
                 " while a command line was expected" + (m_pending.empty() ? "" : ", partial " + Quoted(m_pending)));
            return false;
        }
    }
}

std::string FakeFtpServer::Expand(const std::string& text) {
    // The pattern lacks its closing brace on purpose of matching both {PASV} and {PASVPORT}.
    if (text.find("{PASV") == std::string::npos) return text;
    std::string pair;
    // The failure is recorded, but the text is still sent with the placeholders replaced by
    // nothing.
    if (m_passiveListener < 0) Fail("{PASV} placeholder used without ListenPassive()");
    else pair = std::to_string(m_passivePort >> 8) + "," + std::to_string(m_passivePort & 0xff);
    std::string out = text;
    ReplaceAll(out, "{PASV}", pair.empty() ? "" : "127,0,0,1," + pair);
    ReplaceAll(out, "{PASVPORT}", pair);
    return out;
}

// Takes over the descriptor and closes the previous data connection, so a script may run several
// transfers without a CloseData() between them.
void FakeFtpServer::SetDataSocket(int fd) {
    CloseFd(m_data);
    m_data = fd;
    NoDelay(fd);
    std::lock_guard lock(m_mutex);
    ++m_dataCount;
}

void FakeFtpServer::ApplySlowReader(int fd) const {
    // A value of 0 or less leaves the system's default buffer in place.
    if (m_slowReceiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_slowReceiveBuffer, sizeof m_slowReceiveBuffer);
}

}  // namespace testsupport
