/*
 * Describes the component's automation interfaces as constant tables and supplies the functions
 * that carry a late-bound call to the real method. A member's row holds its name, dispatch id,
 * kind, parameters with defaults, help text and invoker. The dispatcher hands an invoker the
 * target and one VARIANT for each declared parameter; the invoker calls the vtable entry and a
 * Store function puts the answer into the result. Parameter tables and invokers are tied only by
 * position, so a change to one needs the same change in the other. The accessors at the end give
 * out references to these static tables.
 */
#include "contract/Contract.h"

#include "VelkFTP.h"

namespace contract {
namespace {

using platform::MemberDescription;
using platform::MemberKind;
using platform::ParamDescription;
using platform::ParamType;
using platform::ResultType;

// Shared by all ten members of the first interface; the later interfaces give their members help
// texts of their own.
constexpr const char* kHelp = "Performs an FTP client operation";

// A mandatory string with no default. Invokers read bstrVal of such an argument without looking at
// its vt, so the dispatcher has to have converted it to VT_BSTR beforehand.
constexpr ParamDescription Required(const char* name) {
  return {name, ParamType::Bstr, false, VT_EMPTY, 0, ""};
}
// An optional argument whose default is a VT_I4. It is declared as a VARIANT and invokers pass it
// on whole, so reading the value out is left to the called method.
constexpr ParamDescription Number(const char* name, int32_t value) {
  return {name, ParamType::Variant, true, VT_I4, value, ""};
}
// The string counterpart of Number: optional, passed on as a whole VARIANT, with a VT_BSTR default
// taken from value.
constexpr ParamDescription Text(const char* name, const char* value) {
  return {name, ParamType::Variant, true, VT_BSTR, 0, value};
}
// The value of a property put: a plain long.
constexpr ParamDescription LongValue(const char* name) {
  // The property-put invokers read lVal directly, so the argument must already be a VT_I4 when it
  // reaches them.
  return {name, ParamType::Long, false, VT_EMPTY, 0, ""};
}

// Invokers: each unpacks the dispatcher's arguments in declaration order and
// calls the vtable entry, since a vtable slot cannot be called generically.

IFunctions* Target(IDispatch* target) { return static_cast<IFunctions*>(target); }
// A plain downcast without QueryInterface. It holds because the interfaces form one chain,
// IDispatch, IFunctions, IFunctions2, IFunctions3, so a single pointer serves them all. The target
// must really implement the interface asked for, or the call would go through a slot that does not
// exist.
IFunctions2* Target2(IDispatch* target) { return static_cast<IFunctions2*>(target); }
IFunctions3* Target3(IDispatch* target) { return static_cast<IFunctions3*>(target); }

// Fills the result only when the call succeeded; after a failure it stays as the dispatcher passed
// it in. The old content is overwritten without VariantClear, so the result must arrive holding
// nothing that needs freeing. It must not be null on success.
HRESULT StoreLong(HRESULT hr, LONG value, VARIANT* result) {
  if (SUCCEEDED(hr)) {
    result->vt = VT_I4;
    result->lVal = value;
  }
  return hr;
}

// Used for file sizes, which do not fit a LONG: 3 GiB is 3221225472, above the LONG maximum of
// 2147483647. A double holds whole numbers exactly up to 2^53.
HRESULT StoreDouble(HRESULT hr, double value, VARIANT* result) {
  if (SUCCEEDED(hr)) {
    result->vt = VT_R8;
    result->dblVal = value;
  }
  return hr;
}

// Settles who owns the string. On success it moves into the result uncopied, and whoever clears
// the result frees it. On failure it is freed here, since nobody else would learn of it. A null
// value is fine on both paths: SysFreeString ignores it, and a null BSTR counts as an empty
// string.
HRESULT StoreBstr(HRESULT hr, BSTR value, VARIANT* result) {
  if (SUCCEEDED(hr)) {
    result->vt = VT_BSTR;
    result->bstrVal = value;
  } else {
    SysFreeString(value);
  }
  return hr;
}

// The pattern for the invokers that follow: a[i] is entry i of the member's parameter table, here
// kExpressPutFileParams. The three Required entries go in as bare BSTRs and a[3] to a[7] as whole
// VARIANTs. No argument count is passed in, so all eight slots must be filled, including those the
// caller left out.
HRESULT InvokeExpressPutFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->ExpressPutFile(a[0].bstrVal, a[1].bstrVal, a[2].bstrVal, a[3], a[4],
                                                    a[5], a[6], a[7], &value);
  return StoreLong(hr, value, result);
}

// Only two arguments are mandatory here, so the VARIANTs start at a[2], the user name, one place
// earlier than in InvokeExpressPutFile.
HRESULT InvokeExpressGetFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->ExpressGetFile(a[0].bstrVal, a[1].bstrVal, a[2], a[3], a[4], a[5],
                                                    a[6], a[7], a[8], &value);
  return StoreLong(hr, value, result);
}

// Two answers come back: the HRESULT tells whether the call itself went through, and value is the
// method's own outcome. A value of 0 with a successful HRESULT is therefore stored like any other
// result.
HRESULT InvokeConnect(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->Connect(a[0].bstrVal, a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                                             a[9], a[10], a[11], &value);
  return StoreLong(hr, value, result);
}

// Without parameters the argument array is never touched, so it may be empty. The string starts as
// null so that StoreBstr has something valid to free if the method fails before setting it.
HRESULT InvokeGetCurrentDirectory(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target(target)->GetCurrentDirectory(&value);
  return StoreBstr(hr, value, result);
}

// The table declares no result for this member, so the result slot is left alone and only the
// HRESULT goes back.
HRESULT InvokeClose(IDispatch* target, VARIANT*, VARIANT*) { return Target(target)->Close(); }

HRESULT InvokeExecuteCommand(IDispatch* target, VARIANT* a, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target(target)->ExecuteCommand(a[0].bstrVal, &value);
  return StoreBstr(hr, value, result);
}

// A property read takes the same path as a method without arguments; only the kind in the member
// table tells the two apart.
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

// Unlike in PutFile, the local name is optional here, so a[1] goes through as a whole VARIANT.
HRESULT InvokeGetFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target(target)->GetFile(a[0].bstrVal, a[1], a[2], a[3], &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeGetTimeout(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target2(target)->get_Timeout(&value);
  return StoreLong(hr, value, result);
}

// A property put passes its one value on and stores nothing. The setter's HRESULT is the only way
// a refused value can show.
HRESULT InvokePutTimeout(IDispatch* target, VARIANT* a, VARIANT*) { return Target2(target)->put_Timeout(a[0].lVal); }

HRESULT InvokeGetLastError(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target2(target)->get_LastError(&value);
  return StoreBstr(hr, value, result);
}

// All three parameters are optional, so none is unpacked. A call without arguments still needs
// three slots, holding an empty path and two zeros.
HRESULT InvokeListDirectory(IDispatch* target, VARIANT* a, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target2(target)->ListDirectory(a[0], a[1], a[2], &value);
  return StoreBstr(hr, value, result);
}

HRESULT InvokeGetLogFile(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target2(target)->get_LogFile(&value);
  return StoreBstr(hr, value, result);
}

// The string still belongs to the argument array: the invoker lends it for the length of the call
// and frees nothing.
HRESULT InvokePutLogFile(IDispatch* target, VARIANT* a, VARIANT*) { return Target2(target)->put_LogFile(a[0].bstrVal); }

HRESULT InvokeGetSecurity(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target2(target)->get_Security(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutSecurity(IDispatch* target, VARIANT* a, VARIANT*) { return Target2(target)->put_Security(a[0].lVal); }

HRESULT InvokeGetTrustedCertificate(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target2(target)->get_TrustedCertificate(&value);
  return StoreBstr(hr, value, result);
}

HRESULT InvokePutTrustedCertificate(IDispatch* target, VARIANT* a, VARIANT*) {
  return Target2(target)->put_TrustedCertificate(a[0].bstrVal);
}

// Like the other invokers, this one takes no lock and keeps no state of its own, so nothing at
// this level holds a cancel back while a transfer is running.
HRESULT InvokeCancelTransfer(IDispatch* target, VARIANT*, VARIANT*) { return Target2(target)->CancelTransfer(); }

HRESULT InvokeGetLastErrorCode(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_LastErrorCode(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeGetReplyText(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target3(target)->get_ReplyText(&value);
  return StoreBstr(hr, value, result);
}

HRESULT InvokeDeleteFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->DeleteFile(a[0].bstrVal, &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeRenameFile(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->RenameFile(a[0].bstrVal, a[1].bstrVal, &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeMakeDirectory(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->MakeDirectory(a[0].bstrVal, a[1], &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeRemoveDirectory(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->RemoveDirectory(a[0].bstrVal, a[1], &value);
  return StoreLong(hr, value, result);
}

// By its help text, 0 means either that the path is absent or that the answer could not be found
// out. Both arrive here as a successful call, so the caller has to look at LastError to tell them
// apart.
HRESULT InvokeFileExists(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->FileExists(a[0].bstrVal, &value);
  return StoreLong(hr, value, result);
}

// The only invoker with a double result. The -1 that the help text gives for a failure is stored
// as an ordinary value as long as the HRESULT is a success.
HRESULT InvokeFileSize(IDispatch* target, VARIANT* a, VARIANT* result) {
  double value = 0;
  const HRESULT hr = Target3(target)->FileSize(a[0].bstrVal, &value);
  return StoreDouble(hr, value, result);
}

HRESULT InvokeFileTime(IDispatch* target, VARIANT* a, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target3(target)->FileTime(a[0].bstrVal, &value);
  return StoreBstr(hr, value, result);
}

// The time travels as text, not as a VT_DATE, so both arguments are plain strings and parsing is
// left to the method.
HRESULT InvokeSetFileTime(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->SetFileTime(a[0].bstrVal, a[1].bstrVal, &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutFiles(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->PutFiles(a[0].bstrVal, a[1].bstrVal, a[2], a[3], &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeGetFiles(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->GetFiles(a[0].bstrVal, a[1].bstrVal, a[2], a[3], &value);
  return StoreLong(hr, value, result);
}

// The direction is a Required string in third place, so the optional VARIANTs start at a[3]:
// deleteextra, criteria, then passive.
HRESULT InvokeSynchronize(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->Synchronize(a[0].bstrVal, a[1].bstrVal, a[2].bstrVal, a[3], a[4], a[5], &value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeGetConnections(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_Connections(&value);
  return StoreLong(hr, value, result);
}

// The range of 1 to 16 named in the help text is not checked here; the number goes to the setter
// as it came.
HRESULT InvokePutConnections(IDispatch* target, VARIANT* a, VARIANT*) {
  return Target3(target)->put_Connections(a[0].lVal);
}

HRESULT InvokeGetBatchResults(IDispatch* target, VARIANT*, VARIANT* result) {
  BSTR value = nullptr;
  const HRESULT hr = Target3(target)->get_BatchResults(&value);
  return StoreBstr(hr, value, result);
}

HRESULT InvokeGetBatchCount(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_BatchCount(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeGetBatchFailures(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_BatchFailures(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokeGetResume(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_Resume(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutResume(IDispatch* target, VARIANT* a, VARIANT*) { return Target3(target)->put_Resume(a[0].lVal); }

HRESULT InvokeGetVerify(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_Verify(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutVerify(IDispatch* target, VARIANT* a, VARIANT*) { return Target3(target)->put_Verify(a[0].lVal); }

HRESULT InvokeGetPreserveTime(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_PreserveTime(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutPreserveTime(IDispatch* target, VARIANT* a, VARIANT*) { return Target3(target)->put_PreserveTime(a[0].lVal); }

HRESULT InvokeGetRetries(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_Retries(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutRetries(IDispatch* target, VARIANT* a, VARIANT*) { return Target3(target)->put_Retries(a[0].lVal); }

HRESULT InvokeGetRetryPause(IDispatch* target, VARIANT*, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->get_RetryPause(&value);
  return StoreLong(hr, value, result);
}

HRESULT InvokePutRetryPause(IDispatch* target, VARIANT* a, VARIANT*) { return Target3(target)->put_RetryPause(a[0].lVal); }

// Takes its arguments from kPutFilesParams, the same table PutFiles uses. A change to that table
// therefore has to be followed in both invokers.
HRESULT InvokePutFilesAndRemove(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->PutFilesAndRemove(a[0].bstrVal, a[1].bstrVal, a[2], a[3], &value);
  return StoreLong(hr, value, result);
}

// Shares kGetFilesParams with GetFiles in the same way.
HRESULT InvokeGetFilesAndRemove(IDispatch* target, VARIANT* a, VARIANT* result) {
  LONG value = 0;
  const HRESULT hr = Target3(target)->GetFilesAndRemove(a[0].bstrVal, a[1].bstrVal, a[2], a[3], &value);
  return StoreLong(hr, value, result);
}

// Goes with the default user name "anonymous" in kConnectParams. The Express members do not use
// it: their user name and password both default to empty strings.
constexpr const char* kAnonymousPassword = "velkftp@example.com";

// The order of entries is the order of the vtable method's parameters and of the invoker's
// indexes. Here passive is a[6] and transfertype a[7]. Script callers may also pass arguments by
// these names, so renaming one can break them.
constexpr ParamDescription kExpressPutFileParams[] = {
    Required("server"),        Required("localfile"),  Required("remotefilename"),
    Text("username", ""),      Text("password", ""),   Number("port", 21),
    Number("passive", 0),      Text("transfertype", "binary"),
};

// The local name is optional and comes after passive, so it is a[6], with transfertype at a[7] and
// failifexists at a[8].
constexpr ParamDescription kExpressGetFileParams[] = {
    Required("server"),       Required("remotefile"),         Text("username", ""),
    Text("password", ""),     Number("port", 21),             Number("passive", 0),
    Text("localfilename", ""), Text("transfertype", "binary"), Number("failifexists", 0),
};

// Twelve entries, a[0] to a[11], of which only the host is mandatory. The last two are
// transfertype and then passive, the reverse of the order in kPutFileParams and the Express
// tables. The two ports are separate arguments: port is a[1] and fwport a[8], both 21 by default.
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

// Differs from kPutFileParams only in the second entry, which is optional here and defaults to an
// empty string.
constexpr ParamDescription kGetFileParams[] = {
    Required("remotefile"), Text("localfile", ""), Number("passive", 0), Text("transfertype", "binary"),
};

// Dispatch ids 1 to 10. Clients that bound early or cached an id call by number, so an id must
// stay with its member. Empty braces stand for no parameters. The result type has to agree with
// the Store function the invoker uses: Long with StoreLong, Bstr with StoreBstr, None with
// neither.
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

// This text and the ones below it are constants because the get row and the put row of a property
// both show them.
constexpr const char* kTimeoutHelp = "Seconds any single wait on the connection may last; 0 for no limit";
constexpr const char* kLogFileHelp = "Local file the protocol exchange is appended to; empty for none";
constexpr const char* kSecurityHelp = "Connection security: 0 none, 1 explicit TLS, 2 implicit TLS";
constexpr const char* kTrustedCertificateHelp =
    "SHA-256 fingerprint of the one server certificate to accept (no other; its chain, name and dates are not "
    "checked); empty for the system trust";

constexpr ParamDescription kTimeoutParams[] = {LongValue("seconds")};
constexpr ParamDescription kListDirectoryParams[] = {Text("path", ""), Number("passive", 0), Number("details", 0)};
// A string property uses Required for its new value where a numeric one uses LongValue, matching
// the bstrVal or lVal its invoker reads.
constexpr ParamDescription kLogFileParams[] = {Required("path")};
constexpr ParamDescription kSecurityParams[] = {LongValue("mode")};
constexpr ParamDescription kTrustedCertificateParams[] = {Required("fingerprint")};

// Ids 20 to 26. A readable and writable property takes two rows with the same name and id: Timeout
// is 20 both as PropertyGet and as PropertyPut. An id alone therefore does not pick a row; the
// kind is needed too. LastError has only a get row, so it is read-only.
constexpr MemberDescription kMembers2[] = {
    {"Timeout", 20, MemberKind::PropertyGet, ResultType::Long, "seconds", {}, kTimeoutHelp, 0, InvokeGetTimeout},
    {"Timeout", 20, MemberKind::PropertyPut, ResultType::None, "", kTimeoutParams, kTimeoutHelp, 0,
     InvokePutTimeout},
    {"LastError", 21, MemberKind::PropertyGet, ResultType::Bstr, "text", {},
     "Why the last operation failed; empty after a success", 0, InvokeGetLastError},
    {"ListDirectory", 22, MemberKind::Method, ResultType::Bstr, "listing", kListDirectoryParams,
     "Lists a remote directory: names, or one tab-separated line of details per entry", 0, InvokeListDirectory},
    {"LogFile", 23, MemberKind::PropertyGet, ResultType::Bstr, "path", {}, kLogFileHelp, 0, InvokeGetLogFile},
    {"LogFile", 23, MemberKind::PropertyPut, ResultType::None, "", kLogFileParams, kLogFileHelp, 0,
     InvokePutLogFile},
    {"Security", 24, MemberKind::PropertyGet, ResultType::Long, "mode", {}, kSecurityHelp, 0, InvokeGetSecurity},
    {"Security", 24, MemberKind::PropertyPut, ResultType::None, "", kSecurityParams, kSecurityHelp, 0,
     InvokePutSecurity},
    {"TrustedCertificate", 25, MemberKind::PropertyGet, ResultType::Bstr, "fingerprint", {},
     kTrustedCertificateHelp, 0, InvokeGetTrustedCertificate},
    {"TrustedCertificate", 25, MemberKind::PropertyPut, ResultType::None, "", kTrustedCertificateParams,
     kTrustedCertificateHelp, 0, InvokePutTrustedCertificate},
    {"CancelTransfer", 26, MemberKind::Method, ResultType::None, "", {}, "Asks the transfer in progress to stop", 0,
     InvokeCancelTransfer},
};

// Shared by DeleteFile, FileExists, FileSize and FileTime, which all take one path.
constexpr ParamDescription kPathParams[] = {Required("path")};
constexpr ParamDescription kRenameFileParams[] = {Required("from"), Required("to")};
constexpr ParamDescription kMakeDirectoryParams[] = {Required("path"), Number("parents", 0)};
constexpr ParamDescription kRemoveDirectoryParams[] = {Required("path"), Number("recursive", 0)};
constexpr ParamDescription kSetFileTimeParams[] = {Required("path"), Required("time")};
// Shared by the put rows of Resume, Verify, PreserveTime, Retries and RetryPause. Their get rows
// name the result "value" to match.
constexpr ParamDescription kSettingParams[] = {LongValue("value")};

constexpr ParamDescription kPutFilesParams[] = {Required("localpattern"), Required("remotedir"), Number("recursive", 0),
                                                Number("passive", 0)};
constexpr ParamDescription kGetFilesParams[] = {Required("remotepattern"), Required("localdir"), Number("recursive", 0),
                                                Number("passive", 0)};
// The optional part starts with deleteextra at 0, so deleting has to be asked for. Passing only
// the three strings yields 0, 3 and 0 for the rest.
constexpr ParamDescription kSynchronizeParams[] = {Required("localdir"),     Required("remotedir"),
                                                   Required("direction"),    Number("deleteextra", 0),
                                                   Number("criteria", 3),    Number("passive", 0)};
constexpr ParamDescription kConnectionsParams[] = {LongValue("count")};
constexpr const char* kConnectionsHelp = "Logged-on control connections a batch spreads its files over, 1 to 16";

// Ids 40 to 54 and 70 to 78. The rows are not sorted by id: 70 to 76 come before 50 to 54, and 77
// and 78 close the table, so a lookup must not assume rising numbers. One object answers for all
// three interfaces, which is why these ids stay clear of 1 to 10 and 20 to 26.
constexpr MemberDescription kMembers3[] = {
    {"LastErrorCode", 40, MemberKind::PropertyGet, ResultType::Long, "code", {},
     "The class of the last failure: 0 none, 1-14 as the documentation's table", 0, InvokeGetLastErrorCode},
    {"ReplyText", 41, MemberKind::PropertyGet, ResultType::Bstr, "text", {}, "Every line of the server's last reply", 0,
     InvokeGetReplyText},
    {"DeleteFile", 42, MemberKind::Method, ResultType::Long, "result", kPathParams, "Deletes a remote file", 0,
     InvokeDeleteFile},
    {"RenameFile", 43, MemberKind::Method, ResultType::Long, "result", kRenameFileParams,
     "Renames or moves a remote file or directory", 0, InvokeRenameFile},
    {"MakeDirectory", 44, MemberKind::Method, ResultType::Long, "result", kMakeDirectoryParams,
     "Makes a remote directory, with parents every missing one on the way", 0, InvokeMakeDirectory},
    {"RemoveDirectory", 45, MemberKind::Method, ResultType::Long, "result", kRemoveDirectoryParams,
     "Removes a remote directory, with recursive everything in it", 0, InvokeRemoveDirectory},
    {"FileExists", 46, MemberKind::Method, ResultType::Long, "result", kPathParams,
     "1 when a remote file or directory exists, 0 when not (LastError set when it cannot tell)", 0, InvokeFileExists},
    {"FileSize", 47, MemberKind::Method, ResultType::Double, "size", kPathParams,
     "Size of a remote file in bytes; -1 on failure", 0, InvokeFileSize},
    {"FileTime", 48, MemberKind::Method, ResultType::Bstr, "time", kPathParams,
     "Modification time of a remote file, YYYY-MM-DDThh:mm:ssZ in UTC", 0, InvokeFileTime},
    {"SetFileTime", 49, MemberKind::Method, ResultType::Long, "result", kSetFileTimeParams,
     "Sets the modification time of a remote file, YYYY-MM-DDThh:mm:ssZ in UTC", 0, InvokeSetFileTime},
    {"PutFiles", 70, MemberKind::Method, ResultType::Long, "result", kPutFilesParams,
     "Uploads the local files matching a pattern into a remote directory; with recursive, directories whole", 0,
     InvokePutFiles},
    {"GetFiles", 71, MemberKind::Method, ResultType::Long, "result", kGetFilesParams,
     "Downloads the remote files matching a pattern into a local directory; with recursive, directories whole", 0,
     InvokeGetFiles},
    {"Synchronize", 72, MemberKind::Method, ResultType::Long, "result", kSynchronizeParams,
     "Makes one directory tree like the other: direction download or upload", 0, InvokeSynchronize},
    {"Connections", 73, MemberKind::PropertyGet, ResultType::Long, "count", {}, kConnectionsHelp, 0,
     InvokeGetConnections},
    {"Connections", 73, MemberKind::PropertyPut, ResultType::None, "", kConnectionsParams, kConnectionsHelp, 0,
     InvokePutConnections},
    {"BatchResults", 74, MemberKind::PropertyGet, ResultType::Bstr, "text", {},
     "The last batch's files: name, result, reason and bytes, tab-separated, one line each", 0, InvokeGetBatchResults},
    {"BatchCount", 75, MemberKind::PropertyGet, ResultType::Long, "count", {},
     "How many files the last batch moved or deleted", 0, InvokeGetBatchCount},
    {"BatchFailures", 76, MemberKind::PropertyGet, ResultType::Long, "count", {},
     "How many files of the last batch failed", 0, InvokeGetBatchFailures},
    {"Resume", 50, MemberKind::PropertyGet, ResultType::Long, "value", {}, "Keep a broken download and continue it when it is provably the same file: 1 on, 0 off", 0, InvokeGetResume},
    {"Resume", 50, MemberKind::PropertyPut, ResultType::None, "", kSettingParams, "Keep a broken download and continue it when it is provably the same file: 1 on, 0 off", 0, InvokePutResume},
    {"Verify", 51, MemberKind::PropertyGet, ResultType::Long, "value", {}, "Compare the server's checksum (else size) with the data after each transfer: 1 on, 0 off", 0, InvokeGetVerify},
    {"Verify", 51, MemberKind::PropertyPut, ResultType::None, "", kSettingParams, "Compare the server's checksum (else size) with the data after each transfer: 1 on, 0 off", 0, InvokePutVerify},
    {"PreserveTime", 52, MemberKind::PropertyGet, ResultType::Long, "value", {}, "Carry the file's modification time along with each transfer: 1 on, 0 off", 0, InvokeGetPreserveTime},
    {"PreserveTime", 52, MemberKind::PropertyPut, ResultType::None, "", kSettingParams, "Carry the file's modification time along with each transfer: 1 on, 0 off", 0, InvokePutPreserveTime},
    {"Retries", 53, MemberKind::PropertyGet, ResultType::Long, "value", {}, "How often a transfer that failed for a passing reason is tried again, reconnecting first", 0, InvokeGetRetries},
    {"Retries", 53, MemberKind::PropertyPut, ResultType::None, "", kSettingParams, "How often a transfer that failed for a passing reason is tried again, reconnecting first", 0, InvokePutRetries},
    {"RetryPause", 54, MemberKind::PropertyGet, ResultType::Long, "value", {}, "Seconds to wait before each retry", 0, InvokeGetRetryPause},
    {"RetryPause", 54, MemberKind::PropertyPut, ResultType::None, "", kSettingParams, "Seconds to wait before each retry", 0, InvokePutRetryPause},
    {"PutFilesAndRemove", 77, MemberKind::Method, ResultType::Long, "result", kPutFilesParams,
     "PutFiles, and each local file that arrived whole is removed", 0, InvokePutFilesAndRemove},
    {"GetFilesAndRemove", 78, MemberKind::Method, ResultType::Long, "result", kGetFilesParams,
     "GetFiles, and each remote file that arrived whole is deleted on the server", 0, InvokeGetFilesAndRemove},
};

// What a sink's TransferProgress receives; doubles, since scripts have no
// 64-bit integers and files pass 2 GiB.
constexpr ParamDescription kTransferProgressParams[] = {
    Required("file"),
    {"bytesDone", ParamType::Double, false, VT_EMPTY, 0, ""},
    {"bytesTotal", ParamType::Double, false, VT_EMPTY, 0, ""},
};

// The result arrives as a word and not as a number, and the byte count is a double for the same
// reason as in TransferProgress.
constexpr ParamDescription kFileDoneParams[] = {
    Required("file"),
    Required("result"),
    Required("reason"),
    {"bytes", ParamType::Double, false, VT_EMPTY, 0, ""},
};

// The invokers are null because these calls go the other way: the component makes them and the
// client's sink receives them. Nothing may dispatch through these rows. Ids 1 and 2 also occur in
// kMembers without a clash, since the events form a dispinterface of their own.
constexpr MemberDescription kEvents[] = {
    {"TransferProgress", 1, MemberKind::Method, ResultType::None, "", kTransferProgressParams,
     "Bytes of the file moved so far, and its size (-1 when unknown)", 0, nullptr},
    {"FileDone", 2, MemberKind::Method, ResultType::None, "", kFileDoneParams,
     "One file of a batch is decided: done, failed, skipped or deleted, why, and its bytes", 0, nullptr},
};

// For the three interfaces that can be called both through the vtable and through Invoke. The
// event interface carries the dispatchable flag alone, as it has no vtable methods of its own.
constexpr uint32_t kDualFlags =
    platform::kTypeFlagDual | platform::kTypeFlagOleAutomation | platform::kTypeFlagDispatchable;

// In the order of the interface definition: the three dual interfaces, then
// the event dispinterface of the library block.
constexpr platform::InterfaceDescription kInterfaces[4] = {
    {"IFunctions", &IID_IFunctions, "IDispatch", kDualFlags, "IFunctions Interface", kMembers, nullptr},
    {"IFunctions2", &IID_IFunctions2, "IFunctions", kDualFlags, "IFunctions2 Interface", kMembers2,
     &kInterfaces[0]},
    {"IFunctions3", &IID_IFunctions3, "IFunctions2", kDualFlags, "IFunctions3 Interface", kMembers3,
     &kInterfaces[1]},
    {"_IFunctionsEvents", &DIID__IFunctionsEvents, "IDispatch", platform::kTypeFlagDispatchable,
     "Events of Functions", kEvents, nullptr},
};

// The default interface first, as the class declares them.
constexpr const platform::InterfaceDescription* kFunctionsImplements[] = {&kInterfaces[2], &kInterfaces[1],
                                                                          &kInterfaces[0]};

// The default interface is IFunctions3, which by inheritance reaches the members of the two older
// ones, and the event source is entry 3. These links are addresses of kInterfaces entries, so
// reordering that array means changing them here, in kFunctionsImplements and in the accessors
// below.
constexpr platform::CoclassDescription kCoclasses[] = {
    {"Functions", &CLSID_Functions, platform::kTypeFlagCanCreate, "Functions Class", &kInterfaces[2],
     kFunctionsImplements, &kInterfaces[3]},
};

// constinit makes the compiler reject any initialiser that would have to run at load time, so the
// description is complete before other static objects are built. The numbers 1 and 2 are the
// version that the help string repeats as 1.2, and the two have to change together.
constinit const platform::LibraryDescription kLibrary = {
    "VELKFTPLib", &LIBID_VELKFTPLib, 1, 2, 0, platform::kSysOfThisBuild, "VelkFTP 1.2 Type Library",
    kCoclasses, kInterfaces,
};

}  // namespace

// Returns a reference to static data that lasts as long as the module is loaded. Callers own
// nothing and must not free it.
const platform::LibraryDescription& VelkFtpTypeLibrary() { return kLibrary; }

// This accessor and the next three pick a fixed position in kInterfaces. A new entry placed before
// the others would make them return the wrong interface without a compile error.
const platform::InterfaceDescription& FunctionsInterface() { return kInterfaces[0]; }

const platform::InterfaceDescription& Functions2Interface() { return kInterfaces[1]; }

const platform::InterfaceDescription& Functions3Interface() { return kInterfaces[2]; }

// The event description serves for calling sinks; its rows have no invokers, so it cannot stand in
// where the other three are used to dispatch incoming calls.
const platform::InterfaceDescription& EventsInterface() { return kInterfaces[3]; }

}  // namespace contract
