// How long the next wait may take: a limit for each wait, cut to what is
// left before a deadline that bounds several waits together (a whole reply
// line, a whole TLS record). Shared by the sockets and both TLS layers.
#pragma once

#include <chrono>

namespace platform {

// eachMs > 0 bounds every wait; with hasDeadline the wait also ends by
// deadline. -1 when nothing bounds it, else milliseconds (0: time is up).
inline int NextWait(int eachMs, bool hasDeadline, std::chrono::steady_clock::time_point deadline) {
  int wait = eachMs > 0 ? eachMs : -1;
  if (hasDeadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = static_cast<int>(left);
  }
  return wait;
}

// The deadline of one waiting call of a TLS connection, which every wait
// inside the call (each piece of a record) must keep.
struct CallDeadline {
  bool active = false;
  std::chrono::steady_clock::time_point at{};
  bool timedOut = false;  // a wait of the last bounded call ran out
  int Next(int eachMs) const { return NextWait(eachMs, active, at); }
};

// Puts the waits of one call under limitMs (< 0: none) for its scope.
class BoundedCall {
 public:
  BoundedCall(CallDeadline& deadline, int limitMs) : m_deadline(deadline) {
    deadline.timedOut = false;
    deadline.active = limitMs >= 0;
    deadline.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  }
  ~BoundedCall() { m_deadline.active = false; }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

 private:
  CallDeadline& m_deadline;
};

}  // namespace platform
