// The members IFunctions3 adds for remote files (delete, rename, make and
// remove directories, existence, size and time) and for what a script
// branches on (LastErrorCode, ReplyText).
#include "automation/Functions.h"

// Works on single remote files and directories over the object's own session. A method reads its
// path, has RemotePathArgument refuse what cannot be sent, and makes one call on m_client.
// Operations that simply succeed or fail pass the outcome to Settle, while the queries for
// existence, size and time keep the server's reply and record a failure themselves. Scripts then
// branch on the error class and reply text read back here.
HRESULT STDMETHODCALLTYPE Functions::get_LastErrorCode(LONG* code) noexcept {
  if (code == nullptr) return E_POINTER;
  *code = static_cast<LONG>(m_lastErrorClass);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Functions::get_ReplyText(BSTR* text) noexcept {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  return Guard([&] { SetResult(m_replyText, text); });
}

// The name goes into the message, as in "path refused: it is empty". Callers return at once on
// false and send nothing.
bool Functions::RemotePathArgument(const std::string& text, const char* name) {
  if (text.empty()) {
    Refuse(std::string(name) + " refused: it is empty");
    return false;
  }
  return FitsCommandLine(text, name);
}

HRESULT STDMETHODCALLTYPE Functions::DeleteFile(BSTR path, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string name = ReadText(path);
    if (!RemotePathArgument(name, "path")) return;
    Settle(m_client.DeleteRemoteFile(name), result, "deleting " + name + " failed");
  });
}

HRESULT STDMETHODCALLTYPE Functions::RenameFile(BSTR from, BSTR to, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string source = ReadText(from), target = ReadText(to);
    // Checked in order, so with both names empty only "from" is reported.
    if (!RemotePathArgument(source, "from") || !RemotePathArgument(target, "to")) return;
    Settle(m_client.RenameRemote(source, target), result, "renaming " + source + " to " + target + " failed");
  });
}

HRESULT STDMETHODCALLTYPE Functions::MakeDirectory(BSTR path, VARIANT parents, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string name = ReadText(path);
    int all = 0;
    if (!RemotePathArgument(name, "path") || !ReadIntegerArgument(parents, "parents", all)) return;
    Settle(m_client.MakeRemoteDirectory(name, all != 0), result, "making directory " + name + " failed");
  });
}

HRESULT STDMETHODCALLTYPE Functions::RemoveDirectory(BSTR path, VARIANT recursive, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string name = ReadText(path);
    int all = 0;
    if (!RemotePathArgument(name, "path") || !ReadIntegerArgument(recursive, "recursive", all)) return;
    // There is no passive argument here, so the engine gets the mode last stored in m_passive, for
    // instance by SessionTransfer or RunBatch.
    Settle(m_client.RemoveRemoteDirectory(name, all != 0, m_passive), result, "removing directory " + name + " failed");
  });
}

HRESULT STDMETHODCALLTYPE Functions::FileExists(BSTR path, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string name = ReadText(path);
    if (!RemotePathArgument(name, "path")) return;
    const FTPclient::Presence found = m_client.RemoteExists(name);
    // A result of 0 covers both "absent" and "cannot tell"; only the failure recorded for the
    // second tells them apart.
    KeepLastReply();
    // Absent is an answer, not a failure; "cannot tell" is one.
    if (found == FTPclient::Presence::Unknown) EngineFailed("cannot tell whether " + name + " exists");
    *result = found == FTPclient::Presence::Present ? 1 : 0;
  });
}

// The size starts at -1 because 0 is the size of an empty file, and a refused path leaves it so. A
// double holds byte counts exactly up to 2 to the power 53.
HRESULT STDMETHODCALLTYPE Functions::FileSize(BSTR path, double* size) noexcept {
  if (size == nullptr) return E_POINTER;
  *size = -1;
  return Operation([&] {
    const std::string name = ReadText(path);
    if (!RemotePathArgument(name, "path")) return;
    long long bytes = 0;
    const bool known = m_client.RemoteSize(name, bytes);
    KeepLastReply();
    if (!known) {
      EngineFailed("the size of " + name + " is not known");
      return;
    }
    *size = static_cast<double>(bytes);
  });
}

HRESULT STDMETHODCALLTYPE Functions::FileTime(BSTR path, BSTR* time) noexcept {
  if (time == nullptr) return E_POINTER;
  *time = nullptr;
  return Operation([&] {
    const std::string name = ReadText(path);
    std::string stamp;
    // A refused path skips the query but still reaches SetResult, with an empty stamp.
    if (RemotePathArgument(name, "path")) {
      const bool known = m_client.RemoteTime(name, stamp);
      KeepLastReply();
      if (!known) {
        // Whatever a failed query left in the stamp must not reach the caller as a time.
        stamp.clear();
        EngineFailed("the time of " + name + " is not known");
      }
    }
    SetResult(stamp, time);
  });
}

HRESULT STDMETHODCALLTYPE Functions::SetFileTime(BSTR path, BSTR time, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string name = ReadText(path), stamp = ReadText(time);
    // Only the path must be non-empty; an empty time passes this check and goes to the engine.
    if (!RemotePathArgument(name, "path") || !FitsCommandLine(stamp, "time")) return;
    Settle(m_client.SetRemoteTime(name, stamp), result, "setting the time of " + name + " failed");
  });
}
