// A VARIANT that clears itself on every way out of its scope.
#pragma once

#include "platform/base/AutomationTypes.h"

namespace platform {

struct OwnedVariant {
  VARIANT v;
  OwnedVariant() { VariantInit(&v); }
  ~OwnedVariant() { VariantClear(&v); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
};

}  // namespace platform
