// Between the registry stores and the text RegistryLastError reports.
#pragma once

#include <string_view>

#include "platform/base/AutomationTypes.h"

namespace registry {

// Records why an operation failed, for RegistryLastError; returns hr.
HRESULT RegistryFail(HRESULT hr, std::string_view message);
void ClearRegistryError();

}  // namespace registry
