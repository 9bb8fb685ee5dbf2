// Between the registry stores and the text RegistryLastError reports.
#pragma once

#include <string_view>

#include "platform/base/AutomationTypes.h"

namespace registry {

// Records why an operation failed, for RegistryLastError; returns hr.
HRESULT RegistryFail(HRESULT hr, std::string_view message);
void ClearRegistryError();

// What every store asks of a value it sets: no NUL in its name or its data.
HRESULT CheckValueText(std::string_view name, std::string_view data);

}  // namespace registry
