// Construction, the argument conventions and the six session operations.
#include "automation/Functions.h"

#include <cstdint>

#include "platform/base/Ascii.h"
#include "platform/base/OwnedVariant.h"
#include "platform/net/Socket.h"
#include "platform/text/Text.h"

namespace {

using platform::OwnedVariant;

// Converts by the standard rules. The source is only read; the platform's
// declaration merely lacks the const.
bool ChangeType(const VARIANT& arg, VARTYPE vt, OwnedVariant& into) {
  return SUCCEEDED(VariantChangeType(&into.v, const_cast<VARIANT*>(&arg), 0, vt));
}

// Gives use a text argument's BSTR: its own, or one changed from another
// type; false when it is no text and cannot become one.
template <typename Use>
bool WithText(const VARIANT& arg, Use&& use) {
  if (V_VT(&arg) == VT_BSTR) {
    use(V_BSTR(&arg));
    return true;
  }
  OwnedVariant text;
  if (!ChangeType(arg, VT_BSTR, text)) return false;
  use(V_BSTR(&text.v));
  return true;
}

// Without a quote the reply stays whole; an unclosed quote names what
// follows it.
std::string DirectoryFromReply(const std::string& reply) {
  QuotedName quoted = ReadQuotedName(reply);
  return quoted.opened ? std::move(quoted.name) : reply;
}

}  // namespace

Functions::Functions() {
  m_client.SetProtocolLog(&m_log);
  // One handler for the object's life; the point makes it listen while a
  // sink is advised, so a caller without sinks pays nothing.
  m_client.Watch().SetListening(false);
  m_client.Watch().progress = [this](const std::string& file, long long done, long long total) {
    m_events.Fire(file, done, total);
  };
}

Functions::~Functions() {
  m_client.SetProtocolLog(nullptr);
  FinalRelease();
}

HRESULT Functions::FinalConstruct(IUnknown* controllingUnknown) noexcept {
  IUnknown* marshaler = nullptr;
  const HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown, &marshaler);
  if (FAILED(hr)) return hr;
  FinalRelease();
  m_marshaler = marshaler;
  return hr;
}

void Functions::FinalRelease() noexcept {
  if (m_marshaler != nullptr) {
    IUnknown* marshaler = m_marshaler;
    m_marshaler = nullptr;
    marshaler->Release();
  }
}

HRESULT Functions::QueryMarshaler(REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // The marshaler's own IUnknown must never stand in for ours.
  if (!IsEqualIID(riid, IID_IMarshal) || m_marshaler == nullptr) return E_NOINTERFACE;
  return m_marshaler->QueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Argument conventions

std::string Functions::ReadText(BSTR text) { return platform::WideToNarrow(text); }

bool Functions::ReadOptionalText(const VARIANT& arg, std::string& out) {
  return WithText(arg, [&](BSTR text) { out = ReadText(text); });
}

std::string Functions::ReadPath(BSTR text) {
  std::string path = platform::LocalPathFromWide(text);
  m_localNames.push_back(path);
  return path;
}

bool Functions::ReadOptionalPath(const VARIANT& arg, std::string& out) {
  return WithText(arg, [&](BSTR text) { out = ReadPath(text); });
}

bool Functions::ReadOptionalInteger(const VARIANT& arg, int& out) {
  OwnedVariant number;
  if (!ChangeType(arg, VT_I4, number)) return false;
  out = static_cast<int>(static_cast<uint16_t>(V_I4(&number.v)));
  return true;
}

bool Functions::HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

void Functions::SetResult(const std::string& text, BSTR* result) { *result = platform::NarrowToBstr(text); }

bool Functions::SendAndReadReply(const std::string& command) {
  if (!command.empty() && !m_client.SendLine(command)) return false;
  return m_client.ReadReply();
}

// ---------------------------------------------------------------------------
// LastError

namespace {

// What a variant holds, in words, for a refusal.
std::string KindOf(const VARIANT& arg) {
  switch (V_VT(&arg) & ~VT_BYREF) {
    case VT_NULL: return "a null value";
    case VT_ERROR: return "an error value (an argument left out?)";
    case VT_DISPATCH:
    case VT_UNKNOWN: return "an object";
    case VT_BSTR: return "text that is no number";
    case VT_R4:
    case VT_R8:
    case VT_I8:
    case VT_UI4:
    case VT_UI8: return "a number out of range";
    default: return "a value of variant type " + std::to_string(V_VT(&arg));
  }
}

}  // namespace

bool Functions::ReadIntegerArgument(const VARIANT& arg, const char* name, int& out) {
  if (ReadOptionalInteger(arg, out)) return true;
  Refuse(std::string(name) + " refused: got " + KindOf(arg) + ", need an integer");
  return false;
}

bool Functions::ReadTextArgument(const VARIANT& arg, const char* name, std::string& out) {
  if (ReadOptionalText(arg, out)) return true;
  Refuse(std::string(name) + " refused: got " + KindOf(arg) + ", need text");
  return false;
}

bool Functions::ReadPathArgument(const VARIANT& arg, const char* name, std::string& out) {
  if (ReadOptionalPath(arg, out)) return true;
  Refuse(std::string(name) + " refused: got " + KindOf(arg) + ", need text");
  return false;
}

bool Functions::FitsCommandLine(const std::string& text, const char* name) {
  if (!HasLineBreak(text)) return true;
  Refuse(std::string(name) + " refused: it holds a line break, which cannot go into a command line");
  return false;
}

void Functions::EngineFailed(const std::string& fallback) {
  if (!m_client.LastError().empty()) {
    Failed(m_client.FailureKind(), m_client.LastError());
    return;
  }
  Failed(platform::FailureClass::Other, fallback);
  if (!m_client.LastReply().empty()) m_lastError += " (last reply: " + m_client.LastReply() + ")";
}

void Functions::AddLogNote() {
  const std::string note = m_log.TakeNote();
  if (note.empty()) return;
  m_lastError = m_lastError.empty() ? note : m_lastError + "; " + note;
}

// ---------------------------------------------------------------------------
// Session operations

HRESULT STDMETHODCALLTYPE Functions::Connect(BSTR host, VARIANT port, VARIANT username, VARIANT password,
                                             VARIANT acct, VARIANT fwhost, VARIANT fwusername,
                                             VARIANT fwpassword, VARIANT fwport, VARIANT logontype,
                                             VARIANT transfertype, VARIANT passive, LONG* result) noexcept {
  return Operation(result, [&] {
    // Everything is read before anything is stored, so a refused call
    // leaves the object as it was.
    struct {
      std::string host, username, password, acct, fwhost, fwusername, fwpassword, transfertype;
      int port = 0, fwport = 0, logontype = 0, passive = 0;
    } in;
    in.host = ReadText(host);
    if (!ReadIntegerArgument(port, "port", in.port) || !ReadTextArgument(username, "username", in.username) ||
        !ReadTextArgument(password, "password", in.password) || !ReadTextArgument(acct, "acct", in.acct) ||
        !ReadTextArgument(fwhost, "fwhost", in.fwhost) ||
        !ReadTextArgument(fwusername, "fwusername", in.fwusername) ||
        !ReadTextArgument(fwpassword, "fwpassword", in.fwpassword) ||
        !ReadIntegerArgument(fwport, "fwport", in.fwport) ||
        !ReadIntegerArgument(logontype, "logontype", in.logontype) ||
        !ReadTextArgument(transfertype, "transfertype", in.transfertype) ||
        !ReadIntegerArgument(passive, "passive", in.passive))
      return;
    if (!FitsCommandLine(in.host, "host") || !FitsCommandLine(in.username, "username") ||
        !FitsCommandLine(in.password, "password") || !FitsCommandLine(in.acct, "acct") ||
        !FitsCommandLine(in.fwusername, "fwusername") || !FitsCommandLine(in.fwpassword, "fwpassword"))
      return;
    // A call that can never log on must not cost the caller a live session.
    if (!FTPclient::IsLogonType(in.logontype)) {
      Refuse("logontype refused: " + std::to_string(in.logontype) + " is not one of 0 to 8");
      return;
    }

    m_host = in.host;
    m_port = in.port;
    m_username = in.username;
    m_password = in.password;
    m_acct = in.acct;
    m_fwhost = in.fwhost;
    m_fwusername = in.fwusername;
    m_fwpassword = in.fwpassword;
    m_fwport = in.fwport;
    m_logontype = in.logontype;
    m_transfertype = in.transfertype;
    platform::MakeAsciiLower(m_transfertype);
    m_passive = in.passive;

    if (!platform::SocketLayerInit()) {
      Failed(platform::FailureClass::Other, "the system's sockets cannot be started on this thread");
      return;
    }

    // A connection still open would otherwise be dropped without a word.
    if (m_client.HoldsControl()) m_client.LogOff();

    if (!LogOnAsConnected(m_client)) {
      KeepLastReply();
      EngineFailed("the logon to " + m_host + " failed");
      return;
    }
    // Neither reply changes the result: the logon is what counts.
    m_client.SendCommand(IsTextWord(m_transfertype) ? "TYPE A" : "TYPE I");
    if (m_passive != 0) m_client.SendCommand("PASV");
    KeepLastReply();
    *result = 1;
  });
}

HRESULT STDMETHODCALLTYPE Functions::GetCurrentDirectory(BSTR* result) noexcept {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return Operation([&] {
    if (!SendAndReadReply("PWD")) {
      EngineFailed("PWD got no reply");
      SetResult(std::string(), result);
      return;
    }
    KeepLastReply();
    // The reply stands in for the name, as before; why it is none is told.
    if (m_client.ReplyDigit() != 2)
      Failed(platform::ReplyFailureClass(m_client.ReplyDigit()), "the server answered PWD: " + m_client.LastReply());
    m_returnMessage = DirectoryFromReply(m_returnMessage);
    SetResult(m_returnMessage, result);
  });
}

HRESULT STDMETHODCALLTYPE Functions::Close() noexcept {
  return Operation([&] {
    m_client.LogOff();
    KeepLastReply();
  });
}

HRESULT STDMETHODCALLTYPE Functions::ExecuteCommand(BSTR command, BSTR* result) noexcept {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return Operation([&] {
    const std::string line = ReadText(command);
    // A second line would run on the server unseen and leave every later
    // result one reply behind.
    if (!FitsCommandLine(line, "command") || !SendAndReadReply(line)) {
      if (m_lastError.empty()) EngineFailed("the command got no reply");
      SetResult(std::string(), result);
      return;
    }
    // Any reply is the result, whatever its digit: nothing failed.
    KeepLastReply();
    SetResult(m_returnMessage, result);
  });
}

HRESULT STDMETHODCALLTYPE Functions::get_ReturnMessage(BSTR* pVal) noexcept {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Guard([&] { SetResult(m_returnMessage, pVal); });
}

HRESULT STDMETHODCALLTYPE Functions::SetCurrentDirectory(BSTR directory, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string name = ReadText(directory);
    if (!FitsCommandLine(name, "directory")) return;
    const bool accepted = m_client.SendCommand("CWD " + name);
    KeepLastReply();
    if (!accepted) EngineFailed("CWD failed");
    *result = accepted ? 1 : 0;
  });
}
