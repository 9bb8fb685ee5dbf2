// A lock that can live in a constant-initialised object (constinit), so a
// module's globals are ready before any load hook runs. The platform's own
// std::mutex cannot promise that everywhere: the Windows cross runtime
// builds it at run time.
#pragma once

#if defined(_WIN32)
#include "platform/base/AutomationTypes.h"
#else
#include <mutex>
#endif

namespace platform {

#if defined(_WIN32)
class Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() noexcept { AcquireSRWLockExclusive(&m_lock); }
  bool try_lock() noexcept { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
  void unlock() noexcept { ReleaseSRWLockExclusive(&m_lock); }
  // For a condition variable that waits on this lock.
  SRWLOCK* Native() noexcept { return &m_lock; }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
};
#else
using Mutex = std::mutex;
#endif

}  // namespace platform
