#include <time.h>

#include "platform/net/TransferWatch.h"

namespace platform {

unsigned long long CoarseMilliseconds() noexcept {
  timespec now{};
  // The coarse clock reads the kernel's last tick: no hardware access.
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000u + static_cast<unsigned long long>(now.tv_nsec) / 1000000u;
}

}  // namespace platform
