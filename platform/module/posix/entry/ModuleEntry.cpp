// Load and unload hook of a shared module. Linked into the module itself,
// not into the platform library, so that only modules get it.
#include "platform/module/ModuleEntry.h"

namespace {

__attribute__((constructor)) void ModuleLoaded() {
  // There is no way to refuse a load here; the module simply stays idle.
  (void)platform::OnModuleLoad(platform::CurrentModule());
}

__attribute__((destructor)) void ModuleUnloading() { platform::OnModuleUnload(); }

}  // namespace
