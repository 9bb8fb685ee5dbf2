// How long a wait may take. WaitPolicy turns the one time limit a caller
// sets into the deadline of each kind of wait; Deadline is one such moment;
// the rest cut each system call's wait to what is left. Shared by the
// engine, the sockets and both TLS layers.
#pragma once

#include <chrono>
#include <climits>

namespace platform {

// A moment by which a wait must end, or none.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;  // none
  // milliseconds from now; <= 0 gives none.
  static Deadline In(long long milliseconds) {
    Deadline d;
    if (milliseconds <= 0) return d;
    d.m_bounded = true;
    // Clock's range is centuries; a limit beyond it cannot be waited out.
    constexpr long long kFar = 100LL * 365 * 24 * 3600 * 1000;
    d.m_at = Clock::now() + std::chrono::milliseconds(milliseconds < kFar ? milliseconds : kFar);
    return d;
  }
  // Bounded, and already passed: a wait that must not look.
  static Deadline Expired() {
    Deadline d;
    d.m_bounded = true;
    d.m_at = Clock::now();
    return d;
  }
  bool Bounded() const { return m_bounded; }
  bool Passed() const { return m_bounded && Clock::now() >= m_at; }
  // For poll and select: -1 none, else the milliseconds left (0 once it
  // has passed), at most INT_MAX.
  int LeftMs() const {
    if (!m_bounded) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_at - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
  // The earlier of the two.
  Deadline Sooner(const Deadline& other) const {
    if (!m_bounded) return other;
    if (!other.m_bounded) return *this;
    return m_at <= other.m_at ? *this : other;
  }

 private:
  bool m_bounded = false;
  Clock::time_point m_at{};
};

// Every deadline an operation's waits keep, from one limit: connecting,
// one whole reply (first byte to last line), each step of a data
// connection (one send or receive, however the bytes are cut), one whole
// TLS handshake, one exchange of close alerts. Asked for at the start of
// each wait; no caller computes a limit of its own.
class WaitPolicy {
 public:
  WaitPolicy() = default;  // nothing is bounded
  // The object's Timeout: seconds, 0 (or less) for no limit.
  static WaitPolicy FromSeconds(long long seconds) {
    if (seconds <= 0) return WaitPolicy();
    constexpr long long kMaxSeconds = LLONG_MAX / 1000;
    const long long ms = seconds > kMaxSeconds ? LLONG_MAX : seconds * 1000;
    return WaitPolicy(ms, ms);
  }
  // Limits in milliseconds (<= 0: none): connectMs for reaching a server,
  // eachMs for every other wait.
  static WaitPolicy Limits(long long connectMs, long long eachMs) {
    return WaitPolicy(connectMs > 0 ? connectMs : 0, eachMs > 0 ? eachMs : 0);
  }

  bool Bounded() const { return m_eachMs > 0 || m_connectMs > 0; }
  // The limits as the reasons name them; 0 for none.
  long long ConnectLimitMs() const { return m_connectMs; }
  long long LimitMs() const { return m_eachMs; }
  // The limit of one step, for the system's own send and receive limits
  // and the like: 0 for none, else at most INT_MAX.
  int StepMs() const { return m_eachMs > INT_MAX ? INT_MAX : static_cast<int>(m_eachMs); }

  Deadline Connect() const { return Deadline::In(m_connectMs); }
  Deadline Reply() const { return Deadline::In(m_eachMs); }
  Deadline Send() const { return Deadline::In(m_eachMs); }
  Deadline DataStep() const { return Deadline::In(m_eachMs); }
  Deadline Handshake() const { return Deadline::In(m_eachMs); }
  Deadline CloseAlert() const { return Deadline::In(m_eachMs); }

 private:
  WaitPolicy(long long connectMs, long long eachMs) : m_connectMs(connectMs), m_eachMs(eachMs) {}
  long long m_connectMs = 0;
  long long m_eachMs = 0;
};

// eachMs > 0 bounds every wait; deadline, when bounded, ends them all.
// -1 when nothing bounds the wait, else milliseconds (0: time is up; the
// caller must then fail rather than look, or a peer that keeps sending
// would never run out of time).
inline int NextWait(int eachMs, const Deadline& deadline) {
  int wait = eachMs > 0 ? eachMs : -1;
  const int left = deadline.LeftMs();
  if (left >= 0 && (wait < 0 || left < wait)) wait = left;
  return wait;
}

// The deadline of one waiting call of a TLS connection, which every wait
// inside the call (each piece of a record) must keep.
struct CallDeadline {
  Deadline at;
  bool timedOut = false;  // a wait of the last bounded call ran out
  int Next(int eachMs) const { return NextWait(eachMs, at); }
};

// Puts the waits of one call under a deadline for its scope.
class BoundedCall {
 public:
  BoundedCall(CallDeadline& call, Deadline deadline) : m_call(call) {
    call.timedOut = false;
    call.at = deadline;
  }
  ~BoundedCall() { m_call.at = Deadline(); }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

 private:
  CallDeadline& m_call;
};

}  // namespace platform
