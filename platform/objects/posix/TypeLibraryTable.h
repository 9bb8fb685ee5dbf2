// Between the type library over a table and the runtime that registers it.
#pragma once

#include "platform/base/AutomationTypes.h"
#include "platform/objects/TypeDescription.h"

namespace platform {

// The table behind a library made by CreateTypeLibFromTable; null for any
// other object.
const LibraryDescription* TableOfTypeLib(ITypeLib* library);

}  // namespace platform
