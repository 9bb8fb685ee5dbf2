#include "platform/AutomationTypes.h"
#include "platform/TransferWatch.h"

namespace platform {

unsigned long long CoarseMilliseconds() noexcept { return GetTickCount64(); }

}  // namespace platform
