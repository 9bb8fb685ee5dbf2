/*
 * Gives the milliseconds since system start from the system's tick count.
 */
#include "platform/base/AutomationTypes.h"
#include "platform/net/TransferWatch.h"

namespace platform {

unsigned long long CoarseMilliseconds() noexcept { return GetTickCount64(); }

}  // namespace platform
