/*
 * Describes the automation interface IFunctions and its class as constant tables, and supplies the
 * functions that turn a generic call into a vtable call. The tables nest: kLibrary refers to
 * kCoclasses and kInterfaces, the interface to kMembers, and each member to its parameter list and
 * invoker. An invoker takes its arguments as an array in the order of that parameter list, calls
 * the method and stores the result, if there is one. Parameter list, invoker and interface
 * declaration therefore have to change together.
 */
#include "server/contract/Contract.h"

#include "VelkFTP.h"

namespace contract {
namespace {

using platform::MemberDescription;
using platform::MemberKind;
using platform::ParamDescription;
using platform::ParamType;
using platform::ResultType;

constexpr const char* kHelp = "Performs an FTP client operation";

constexpr ParamDescription Required(const char* name) {
  return {name, ParamType::Bstr, false, VT_EMPTY, 0, ""};
}
// An optional parameter passed as a VARIANT, with a VT_I4 default: Number("port", 21) declares 21
// for a port that is left out.
constexpr ParamDescription Number(const char* name, int32_t value) {
  return {name, ParamType::Variant, true, VT_I4, value, ""};
}
constexpr ParamDescription Text(const char* name, const char* value) {
  return {name, ParamType::Variant, true, VT_BSTR, 0, value};
}

// Invokers: each unpacks the dispatcher's arguments in declaration order and
// calls the vtable entry, since a vtable slot cannot be called generically.

IFunctions* Target(IDispatch* target) { return static_cast<IFunctions*>(target); }

// On failure result is left untouched. On success it is overwritten without being cleared, so it
// must not hold anything that needs freeing.
HRESULT StoreLong(HRESULT hr, LONG value, VARIANT* result) {
  if (SUCCEEDED(hr)) {
    result->vt = VT_I4;
    result->lVal = value;
  }
  return hr;
}

// On success result takes over the string. On failure it is freed here; the invokers start it at
// null, which SysFreeString accepts, so a method that fails before setting it is covered.
HRESULT StoreBstr(HRESULT hr, BSTR value, VARIANT* result) {
  if (SUCCEEDED(hr)) {
    result->vt = VT_BSTR;
    result->bstrVal = value;
  } else {
    SysFreeString(value);
  }
  return hr;
}

// The array must hold eight entries, also for parameters the caller left out. The first three are
// read as bstrVal without a look at vt, so they must already be strings; the other five go on as
// VARIANT.
HRESULT InvokeExpressPutFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->ExpressPutFile(a[0].bstrVal, a[1].bstrVal, a[2].bstrVal, a[3], a[4],
                                                    a[5], a[6], a[7], &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeExpressGetFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->ExpressGetFile(a[0].bstrVal, a[1].bstrVal, a[2], a[3], a[4], a[5],
                                                    a[6], a[7], a[8], &value);
  return StoreLong(hr, value, result);
}

// One string and eleven VARIANTs, by position in kConnectParams: a[1] is port, a[8] is fwport and
// a[11] is passive.
HRESULT InvokeConnect(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->Connect(a[0].bstrVal, a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                                             a[9], a[10], a[11], &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeGetCurrentDirectory(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target(target)->GetCurrentDirectory(&value);
  return StoreBstr(hr, value, result);
}

// Close yields no value, so result is not touched; its row in kMembers says ResultType::None to
// match.
HRESULT InvokeClose(IDispatch* target, VARIANT*, VARIANT*) { return Target(target)->Close(); }

HRESULT InvokeExecuteCommand(IDispatch* target, VARIANT* a, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target(target)->ExecuteCommand(a[0].bstrVal, &value);
  return StoreBstr(hr, value, result);
}

HRESULT InvokeReturnMessage(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target(target)->get_ReturnMessage(&value);
  return StoreBstr(hr, value, result);
}

HRESULT InvokeSetCurrentDirectory(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->SetCurrentDirectory(a[0].bstrVal, &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->PutFile(a[0].bstrVal, a[1].bstrVal, a[2], a[3], &value);
  return StoreLong(hr, value, result);
}

// Only a[0] is read as a string: localfile is optional here and so a VARIANT, whereas PutFile
// requires both names.
HRESULT InvokeGetFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->GetFile(a[0].bstrVal, a[1], a[2], a[3], &value);
  return StoreLong(hr, value, result);
}

constexpr const char* kAnonymousPassword = "velkftp@example.com";

// Position is what counts: entry i describes a[i] in the invoker. Required entries come first,
// since optional parameters must follow them in automation.
constexpr ParamDescription kExpressPutFileParams[] = {
    Required("server"),        Required("localfile"),  Required("remotefilename"),
    Text("username", ""),      Text("password", ""),   Number("port", 21),
    Number("passive", 0),      Text("transfertype", "binary"),
};

constexpr ParamDescription kExpressGetFileParams[] = {
    Required("server"),       Required("remotefile"),         Text("username", ""),
    Text("password", ""),     Number("port", 21),             Number("passive", 0),
    Text("localfilename", ""), Text("transfertype", "binary"), Number("failifexists", 0),
};

// The login defaults here are those of an anonymous login, while the two Express methods default
// to empty texts.
constexpr ParamDescription kConnectParams[] = {
    Required("host"),           Number("port", 21),        Text("username", "anonymous"),
    Text("password", kAnonymousPassword),                   Text("acct", ""),
    Text("fwhost", ""),         Text("fwusername", ""),    Text("fwpassword", ""),
    Number("fwport", 21),       Number("logontype", 0),    Text("transfertype", "binary"),
    Number("passive", 0),
};

constexpr ParamDescription kExecuteCommandParams[] = {Required("command")};

constexpr ParamDescription kSetCurrentDirectoryParams[] = {Required("directory")};

constexpr ParamDescription kPutFileParams[] = {
    Required("localfile"), Required("remotefile"), Number("passive", 0), Text("transfertype", "binary"),
};

constexpr ParamDescription kGetFileParams[] = {
    Required("remotefile"), Text("localfile", ""), Number("passive", 0), Text("transfertype", "binary"),
};

// Rows follow the vtable: IDispatch takes slots 0 to 6, so identifier n sits in slot n + 6, for
// example Connect with 3 in slot 9. Clients may have these numbers compiled in, so renumbering a
// member breaks them.
constexpr MemberDescription kMembers[] = {
    {"ExpressPutFile", 1, MemberKind::Method, ResultType::Long, "result", kExpressPutFileParams, kHelp, 0,
     InvokeExpressPutFile},
    {"ExpressGetFile", 2, MemberKind::Method, ResultType::Long, "result", kExpressGetFileParams, kHelp, 0,
     InvokeExpressGetFile},
    {"Connect", 3, MemberKind::Method, ResultType::Long, "result", kConnectParams, kHelp, 0, InvokeConnect},
    {"GetCurrentDirectory", 4, MemberKind::Method, ResultType::Bstr, "result", {}, kHelp, 0,
     InvokeGetCurrentDirectory},
    {"Close", 5, MemberKind::Method, ResultType::None, "", {}, kHelp, 0, InvokeClose},
    {"ExecuteCommand", 6, MemberKind::Method, ResultType::Bstr, "result", kExecuteCommandParams, kHelp, 0,
     InvokeExecuteCommand},
    {"ReturnMessage", 7, MemberKind::PropertyGet, ResultType::Bstr, "pVal", {}, kHelp, 0, InvokeReturnMessage},
    {"SetCurrentDirectory", 8, MemberKind::Method, ResultType::Long, "result", kSetCurrentDirectoryParams, kHelp,
     0, InvokeSetCurrentDirectory},
    {"PutFile", 9, MemberKind::Method, ResultType::Long, "result", kPutFileParams, kHelp, 0, InvokePutFile},
    {"GetFile", 10, MemberKind::Method, ResultType::Long, "result", kGetFileParams, kHelp, 0, InvokeGetFile},
};

// IFunctions must stay at index 0, because kCoclasses and FunctionsInterface pick it by that
// index.
constexpr platform::InterfaceDescription kInterfaces[] = {
    {"IFunctions", &IID_IFunctions, "IDispatch",
     platform::kTypeFlagDual | platform::kTypeFlagOleAutomation | platform::kTypeFlagDispatchable,
     "IFunctions Interface", kMembers},
};

constexpr platform::CoclassDescription kCoclasses[] = {
    {"Functions", &CLSID_Functions, platform::kTypeFlagCanCreate, "Functions Class", &kInterfaces[0]},
};

// constinit makes the compiler reject an initialiser that would have to run at start-up, so static
// initialisers elsewhere can already use the table. Storing the GUIDs by address allows this, as
// their values are defined outside this source.
constinit const platform::LibraryDescription kLibrary = {
    "VELKFTPLib", &LIBID_VELKFTPLib, 1, 0, 0, platform::kSysOfThisBuild, "VelkFTP 1.0 Type Library",
    kCoclasses, kInterfaces,
};

}  // namespace

const platform::LibraryDescription& VelkFtpTypeLibrary() { return kLibrary; }

const platform::InterfaceDescription& FunctionsInterface() { return kInterfaces[0]; }

}  // namespace contract
