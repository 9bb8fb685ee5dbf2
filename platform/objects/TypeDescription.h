// A type library as a constant table: the library, its one class, its
// interfaces and their members with parameters and declared defaults. On
// builds without a type-library compiler this table is the type library the
// late-bound dispatcher reads; on every build it is the form in which tests
// compare the contract with the compiled interface definition.
//
// The table is plain data (constant-initialised, no constructors run), so a
// module can hand out pointers to it from its load hook onward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/AutomationTypes.h"

namespace platform {

// Long: a [in] long, as a property put takes it. Double: a [in] double, as
// an event passes a count that may pass 2 GiB.
enum class ParamType { Bstr, Variant, Long, Double };

// A property's get and put share one DISPID and one name.
enum class MemberKind { Method, PropertyGet, PropertyPut };

enum class ResultType { None, Long, Bstr, Double };

// Type flags, with the values of the platform's TYPEFLAGS.
constexpr uint32_t kTypeFlagCanCreate = 0x0002;
constexpr uint32_t kTypeFlagDual = 0x0040;
constexpr uint32_t kTypeFlagOleAutomation = 0x0100;
constexpr uint32_t kTypeFlagDispatchable = 0x1000;

// Target systems, with the values of the platform's SYSKIND.
constexpr int kSysWin32 = 1;
constexpr int kSysWin64 = 3;
// What this build's type library describes: the 64-bit Windows module's is
// a 64-bit library (pointer-sized slots, registered under "win64"); the
// 32-bit module's and the Linux runtime's (which keeps the 32-bit layout of
// the registry) describe 32-bit Windows.
#if defined(_WIN64)
constexpr int kSysOfThisBuild = kSysWin64;
#else
constexpr int kSysOfThisBuild = kSysWin32;
#endif

struct ParamDescription {
  const char* name;
  ParamType type;
  bool optional;
  // The declared default of an optional parameter: VT_I4 with number, or
  // VT_BSTR with text (narrow ASCII). VT_EMPTY for a required parameter.
  VARTYPE defaultType;
  int32_t defaultNumber;
  const char* defaultText;
};

// Calls the member's vtable entry on target (the dual interface pointer).
// args holds one VARIANT per declared parameter, in declaration order: a
// BSTR parameter's VARIANT is VT_BSTR, a long one's VT_I4, a VARIANT
// parameter's is passed on by value as it stands. The invoker stores the [out, retval] value in
// *result (VT_I4, VT_BSTR or VT_R8; VT_EMPTY for no result) and returns the
// member's HRESULT. Args stay owned by the caller.
using MemberInvoker = HRESULT (*)(IDispatch* target, VARIANT* args, VARIANT* result);

struct MemberDescription {
  const char* name;
  DISPID dispid;
  MemberKind kind;
  ResultType resultType;
  const char* resultName;  // name of the [out, retval] parameter; "" without one
  std::span<const ParamDescription> params;
  const char* helpString;
  uint32_t helpContext;
  MemberInvoker invoke;
};

// A dispinterface (kTypeFlagDispatchable without kTypeFlagDual) has no
// table of entry points: its members carry no invoker, since the class
// calls them on its clients' sinks, never the other way round.
struct InterfaceDescription {
  const char* name;
  const IID* iid;
  const char* baseName;  // "IDispatch", or the interface this one extends
  uint32_t typeFlags;
  const char* helpString;
  std::span<const MemberDescription> members;  // its own, in vtable order after the base's
  // The base's entry in the same table; null when the base is IDispatch.
  // Late binding through a derived interface reaches the base's members.
  const InterfaceDescription* base;
};

struct CoclassDescription {
  const char* name;
  const CLSID* clsid;
  uint32_t typeFlags;
  const char* helpString;
  const InterfaceDescription* defaultInterface;
  // Every interface the class implements, in declared order, the default
  // one among them.
  std::span<const InterfaceDescription* const> interfaces;
  // The dispinterface the class calls back on, its default source; null
  // for none.
  const InterfaceDescription* defaultSource;
};

struct LibraryDescription {
  const char* name;
  const GUID* libid;
  WORD majorVersion;
  WORD minorVersion;
  LCID lcid;
  int targetSystem;
  const char* helpString;
  std::span<const CoclassDescription> coclasses;
  std::span<const InterfaceDescription> interfaces;
};

}  // namespace platform
