// Argument values as callers build them: a VARIANT of one type, its value
// set by the caller's lambda.
#pragma once

#include "platform/base/AutomationTypes.h"

namespace testsupport {

template <typename Fill>
VARIANT MadeVariant(VARTYPE vt, Fill&& fill) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  fill(v);
  return v;
}

inline VARIANT MadeVariant(VARTYPE vt) {
  return MadeVariant(vt, [](VARIANT&) {});
}

}  // namespace testsupport
