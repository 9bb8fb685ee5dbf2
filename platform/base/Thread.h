// Threads and a condition to wait on, for the few places that run several
// control connections at once (a batch over more than one connection).
// The Windows cross runtime has no std::thread, so both systems' threads
// are reached through here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/Mutex.h"

#if !defined(_WIN32)
#include <chrono>
#include <condition_variable>
#endif

namespace platform {

// Runs body once on a thread of its own. The destructor waits for it to
// end. body must not throw (what it throws is dropped).
class Thread {
 public:
  // Throws std::runtime_error when no thread can be started.
  explicit Thread(std::function<void()> body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

// Waiting for a change that another thread makes under a platform::Mutex.
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // lock holds the mutex; it is released while waiting and held again on
  // return, after at most ms milliseconds, a notification, or (rarely)
  // for no reason: callers look at their state again.
  void Wait(std::unique_lock<Mutex>& lock, int ms) {
#if defined(_WIN32)
    SleepConditionVariableSRW(&m_condition, lock.mutex()->Native(), static_cast<DWORD>(ms), 0);
#else
    m_condition.wait_for(lock, std::chrono::milliseconds(ms));
#endif
  }
  void NotifyAll() noexcept {
#if defined(_WIN32)
    WakeAllConditionVariable(&m_condition);
#else
    m_condition.notify_all();
#endif
  }

 private:
#if defined(_WIN32)
  CONDITION_VARIABLE m_condition = CONDITION_VARIABLE_INIT;
#else
  std::condition_variable m_condition;
#endif
};

}  // namespace platform
