#pragma once

// A scripted FTP peer for tests. It listens on 127.0.0.1 (port chosen by the
// system), accepts one control connection and plays a fixed list of steps on
// its own thread: send these bytes, expect this command line, open a data
// connection, close, reset. What the client sent is kept as a transcript and
// every difference from the script becomes a failure reported by Verify().
//
// Every wait in the server has a deadline (SetStepTimeout, default 5 s), so a
// client that goes silent makes the test fail instead of hanging it.
//
//   testsupport::FakeFtpServer srv;
//   srv.Send("220 hi\r\n").Expect("USER bob").Send("331 pw\r\n")
//      .Expect("PASS x").Send("230 ok\r\n").WaitForClientClose().Start();
//   ... run the client against srv.port() ...
//   EXPECT_TRUE(srv.Verify());
//
// Builder calls are made before Start(); adding a step after Start() throws
// std::logic_error. Accessors may be called at any time and return copies;
// they are complete once Finish() (or Verify()) has returned.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class FakeFtpServer {
public:
    // Binds the control listener at once; port() is valid after construction.
    FakeFtpServer();
    // Stops the script thread (closing every socket) if it still runs.
    ~FakeFtpServer();
    FakeFtpServer(const FakeFtpServer&) = delete;
    FakeFtpServer& operator=(const FakeFtpServer&) = delete;

    uint16_t port() const { return m_controlPort; }

    // ---- Configuration (call before Start) ----

    // Deadline of each blocking step (accept, read, write, connect). Default 5 s.
    FakeFtpServer& SetStepTimeout(std::chrono::milliseconds timeout);
    // Reads data connections slowly: at most `chunk` bytes per receive with
    // `pause` between receives, and a receive buffer of `receiveBuffer` bytes
    // (0 leaves the system default). Applies to the passive listener when set
    // before ListenPassive(), and to every data socket accepted or connected.
    // Meant to make a client's sends block or come back short.
    FakeFtpServer& SetSlowDataReader(std::size_t chunk, std::chrono::milliseconds pause,
                                     int receiveBuffer = 4096);

    // ---- Control connection steps ----
    // The script starts by accepting the first control connection (deadline:
    // the step timeout); a client that never connects is a failure.

    // Texts given to Send* have the placeholders expanded when the step runs:
    //   {PASV}     -> "127,0,0,1,p1,p2" for the passive listener
    //   {PASVPORT} -> "p1,p2" of the passive listener alone, so a test can
    //                 pair our real port with another address
    // (they need ListenPassive() to have been called; otherwise they expand
    // to nothing and a failure is recorded).

    // Writes the bytes exactly as given, in one write call (two replies in one
    // segment, bare LF, NUL bytes, a partial line: all as written).
    FakeFtpServer& Send(std::string bytes);
    // Writes the bytes in pieces of `chunk` bytes, pausing `pause` between
    // them, so a line arrives split across segments (chunk 1: a byte each).
    FakeFtpServer& SendSplit(std::string bytes, std::size_t chunk = 1,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(5));
    FakeFtpServer& SendSlowly(std::string bytes) { return SendSplit(std::move(bytes)); }
    // Streams `total` bytes made of `unit` repeated (cut at `total`), in many
    // writes, without building them in memory: an endless line, or a
    // multi-line reply that never ends. Each write has the step deadline.
    FakeFtpServer& SendRepeated(std::string unit, std::size_t total);

    // Reads one command line (up to LF) and adds it to the transcript. A line
    // that is not exactly `line` followed by CR LF is a failure; the script
    // goes on. The end of the stream or the deadline is a failure and stops
    // the script.
    FakeFtpServer& Expect(std::string line);
    // As Expect, but only the start of the line is checked (for "PORT 127,0,0,1,").
    FakeFtpServer& ExpectPrefix(std::string prefix);
    // As Expect, with any text (the CR LF terminator is still required).
    FakeFtpServer& ExpectAny();

    // Sends FIN on the control connection (shutdown for writing). The socket
    // stays readable, so WaitForClientClose() may follow; it is closed at the end.
    FakeFtpServer& Close();
    // Aborts the control connection with RST (SO_LINGER 0, then close).
    FakeFtpServer& Reset();
    // Reads until the client closes the control connection. Any bytes that
    // arrive first are kept (trailingBytes()) and are a failure: use Expect
    // for what the client should still send. The deadline is a failure.
    FakeFtpServer& WaitForClientClose();
    // Accepts the next control connection and makes it current; the previous
    // one stays as the script left it until the end.
    FakeFtpServer& NextSession();
    FakeFtpServer& Sleep(std::chrono::milliseconds duration);

    // Serves the current control connection and every one that arrives later,
    // all at once, until Finish() has been called and none is left open: a
    // peer for callers whose exact exchange a test cannot script. A new
    // connection first gets `greeting`, and so does the first one when this
    // is the script's first step; each line (up to LF, a CR before it taken
    // off; rawTranscript() keeps the bytes, a bare LF is no failure here) is
    // added to the transcript and answered with answer(line) (no reply when
    // it returns the empty text). Connections the client closes are closed here too.
    // Must be the last step.
    FakeFtpServer& AnswerAll(std::string greeting, std::function<std::string(const std::string&)> answer);

    // ---- Data connection steps ----
    // One data connection is current at a time; accepting or connecting a new
    // one closes the previous one.

    // Opens the passive listener now (127.0.0.1, port 0; once per server,
    // reused by later transfers) so passivePort() and the placeholders work.
    FakeFtpServer& ListenPassive();
    // Accepts one connection on the passive listener.
    FakeFtpServer& AcceptData();
    // Fails if a connection arrives on the passive listener within `window`
    // (it is accepted, counted and closed).
    FakeFtpServer& ExpectNoDataConnection(std::chrono::milliseconds window =
                                              std::chrono::milliseconds(200));
    // Connects to the address and port of the last "PORT h1,h2,h3,h4,p1,p2"
    // command in the transcript; no such command is a failure. `from` binds
    // the local end first ("127.0.0.2": a third host offering the data).
    FakeFtpServer& ConnectActive(std::string from = "");
    // Fails unless a connection to `at`, at the port of the last PORT
    // command, is refused: the client listens on no other address.
    FakeFtpServer& ExpectActiveRefusedAt(std::string at);
    // Writes all bytes on the data connection (as many writes as it takes).
    FakeFtpServer& SendData(std::string bytes);
    // Writes `size` bytes of Pattern() on the data connection.
    FakeFtpServer& SendDataPattern(std::size_t size);
    // Reads the data connection until the client closes it; the bytes become
    // the next entry of dataReceived().
    FakeFtpServer& ReceiveDataToEnd();
    // Reads exactly `count` bytes from the data connection and leaves the rest
    // unread (a server that gives up part-way); they become the next entry of
    // dataReceived(). The client ending the connection first is a failure.
    FakeFtpServer& ReceiveData(std::size_t count);
    FakeFtpServer& CloseData();  // orderly close (FIN)
    FakeFtpServer& ResetData();  // abort (RST)

    // ---- Running ----

    // Starts the script thread. Run() is the same call.
    void Start();
    void Run() { Start(); }
    // Waits for the script to end. At the deadline every socket is closed and
    // the thread is stopped; returns false then (or if never started).
    bool Finish(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // Finishes (default deadline) if needed, then reports every failure: each
    // mismatch, steps not run, a script stopped by a deadline. Includes the
    // transcript in the message.
    ::testing::AssertionResult Verify();

    // ---- Results ----

    // Command lines received in order, without their terminators.
    std::vector<std::string> transcript() const;
    // The same lines with their terminators, exactly as received.
    std::vector<std::string> rawTranscript() const;
    // Bytes WaitForClientClose() received before the client closed.
    std::string trailingBytes() const;
    // One entry per ReceiveDataToEnd() step, in order.
    std::vector<std::string> dataReceived() const;
    // Every failure recorded so far, in order.
    std::vector<std::string> failures() const;
    int controlConnections() const;  // control connections accepted
    int dataConnections() const;     // data connections accepted or made
    // Port of the passive listener, 0 before ListenPassive().
    uint16_t passivePort() const { return m_passivePort; }

    // Deterministic test content: byte i of a pattern of any length is the same.
    static std::string Pattern(std::size_t size);

private:
    struct Step {
        std::function<bool(FakeFtpServer&)> run;  // false stops the script
        std::string description;
    };
    enum class Match { Exact, Prefix, Any };
    FakeFtpServer& Add(std::string description, std::function<bool(FakeFtpServer&)> run);
    bool ExpectLine(const std::string& want, Match how);
    void RunScript();
    void Fail(std::string message);
    bool Stopping() const;
    std::chrono::steady_clock::time_point StepDeadline() const;

    // Socket helpers, all bounded by the step deadline and the stop flag.
    int AcceptOn(int listener, const char* what);
    bool WriteAll(int fd, const std::string& bytes, const char* what);
    bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);
    bool ReadCommandLine(std::string& raw);
    std::string Expand(const std::string& text);
    // Connects to the last PORT command's port at `at` (its own address when
    // empty), from `from` when given. -1 with `why` set when it cannot.
    int ConnectToPort(const std::string& from, const std::string& at, std::string& why);
    void SetDataSocket(int fd);
    void ApplySlowReader(int fd) const;

    uint16_t m_controlPort = 0;
    uint16_t m_passivePort = 0;
    int m_controlListener = -1;
    int m_passiveListener = -1;
    int m_control = -1;              // current control connection
    std::vector<int> m_oldControls;  // earlier sessions, closed at the end
    int m_data = -1;
    std::string m_pending;           // control bytes read past the last line

    std::chrono::milliseconds m_stepTimeout{5000};
    std::size_t m_slowChunk = 0;
    std::chrono::milliseconds m_slowPause{0};
    int m_slowReceiveBuffer = 0;

    std::vector<Step> m_steps;
    std::thread m_thread;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_finishing{false};  // Finish() has been called

    mutable std::mutex m_mutex;  // guards everything below
    std::vector<std::string> m_transcript;
    std::vector<std::string> m_rawTranscript;
    std::string m_trailing;
    std::vector<std::string> m_dataReceived;
    std::vector<std::string> m_failures;
    std::size_t m_stepsRun = 0;
    bool m_completed = false;
    int m_controlCount = 0;
    int m_dataCount = 0;
};

// A server that names XSHA256 alone in FEAT, then answers the SHA-256 of
// the command's argument (a path, perhaps with a range) with hex: how a
// verified transfer checks its file.
inline FakeFtpServer& AnswerSha256(FakeFtpServer& s, const std::string& argument, const std::string& hex) {
  return s.Expect("FEAT")
      .Send("211-Features:\r\n XSHA256\r\n211 End\r\n")
      .Expect("XSHA256 " + argument)
      .Send("250 " + hex + "\r\n");
}

}  // namespace testsupport
