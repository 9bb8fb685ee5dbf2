// Objects that the runtime layer hands out on a module's behalf. Where that
// layer is linked into the module (Linux), a type library or type
// description over the module's table runs the module's code, so each one
// a caller holds keeps the module loaded, as a live object does. On Windows
// the system provides them and they hold nothing of ours.
#pragma once

#include "platform/base/AutomationTypes.h"

namespace platform {

#if defined(_WIN32)
inline void SetModuleLockFunctions(void (*)(), void (*)()) {}
inline void KeepInModule(ITypeInfo*) {}
inline void ReturnFromModule(ITypeInfo*) {}
#else
// The module's own lock and unlock, called as the first reference from
// outside the module is taken and as the last one goes. Until they are set
// (a client's copy of the layer) nothing is counted.
void SetModuleLockFunctions(void (*lock)(), void (*unlock)());
// One reference the module holds on info (its cache) stops holding the
// module; ReturnFromModule undoes that before the module releases it.
void KeepInModule(ITypeInfo* info);
void ReturnFromModule(ITypeInfo* info);
#endif

}  // namespace platform
