// Builds the DISPPARAMS of one late-bound call: arguments listed in
// declaration order, named ones after them; rgvarg comes out in the
// reverse order the dispatcher expects, named arguments first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/AutomationTypes.h"
#include "platform/text/Text.h"
#include "tests/support/Variants.h"

namespace servertest {

using testsupport::MadeVariant;

inline VARIANT TextValue(const std::string& text) {
  return MadeVariant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = platform::NarrowToBstr(text); });
}

inline VARIANT IntValue(int32_t value) { return MadeVariant(VT_I4, [&](VARIANT& v) { v.lVal = value; }); }

// The marker of an argument left out in the middle of a list.
inline VARIANT SkipValue() { return MadeVariant(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; }); }

inline VARIANT NullValue() { return MadeVariant(VT_NULL); }

class DispatchCall {
 public:
  DispatchCall() = default;
  DispatchCall(const DispatchCall&) = delete;
  DispatchCall& operator=(const DispatchCall&) = delete;
  // Frees the values it was given (references are not followed).
  ~DispatchCall() {
    for (VARIANT& v : m_positional) VariantClear(&v);
    for (VARIANT& v : m_named) VariantClear(&v);
  }

  DispatchCall& Arg(VARIANT value) {
    m_positional.push_back(value);
    return *this;
  }
  DispatchCall& Text(const std::string& text) { return Arg(TextValue(text)); }
  DispatchCall& Int(int32_t value) { return Arg(IntValue(value)); }
  DispatchCall& Skip() { return Arg(SkipValue()); }
  DispatchCall& Named(DISPID id, VARIANT value) {
    m_namedIds.push_back(id);
    m_named.push_back(value);
    return *this;
  }

  DISPPARAMS* Params() {
    m_rgvarg.clear();
    for (const VARIANT& v : m_named) m_rgvarg.push_back(v);
    for (auto it = m_positional.rbegin(); it != m_positional.rend(); ++it) m_rgvarg.push_back(*it);
    m_params.rgvarg = m_rgvarg.empty() ? nullptr : m_rgvarg.data();
    m_params.rgdispidNamedArgs = m_namedIds.empty() ? nullptr : m_namedIds.data();
    m_params.cArgs = static_cast<UINT>(m_rgvarg.size());
    m_params.cNamedArgs = static_cast<UINT>(m_namedIds.size());
    return &m_params;
  }

 private:
  std::vector<VARIANT> m_positional;
  std::vector<VARIANT> m_named;
  std::vector<DISPID> m_namedIds;
  std::vector<VARIANT> m_rgvarg;
  DISPPARAMS m_params{};
};

// A variant as a short text for comparisons: "I4:21", "BSTR:binary",
// "EMPTY", "NULL BSTR" for a VT_BSTR without a string.
inline std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_BOOL: return "BOOL:" + std::to_string(v.boolVal);
    case VT_R8: {
      char text[40];
      std::snprintf(text, sizeof text, "R8:%.17g", v.dblVal);
      return text;
    }
    case VT_ERROR: return "ERROR:" + std::to_string(v.scode);
    case VT_NULL: return "NULL";
    case VT_BSTR: return v.bstrVal == nullptr ? "NULL BSTR" : "BSTR:" + platform::WideToNarrow(v.bstrVal);
    default: return "VT " + std::to_string(v.vt);
  }
}

}  // namespace servertest
