// The members IFunctions2 adds: the object's settings (Timeout, LogFile,
// Security, TrustedCertificate), LastError, ListDirectory and
// CancelTransfer.
#include "automation/Functions.h"
#include "platform/text/Text.h"
#include "platform/tls/Tls.h"

// Gives scripts the session's settings, the last error, directory listings and a way to cancel.
// The settings live in m_client and m_log, not in copies here, so a getter reads what the engine
// uses. Setters run inside Guard, turn down a change during a batch, check the value and only then
// store it, so a refused value leaves the old one standing.
HRESULT STDMETHODCALLTYPE Functions::get_Timeout(LONG* seconds) noexcept {
  return GetSetting(m_client.TimeoutSeconds(), seconds);
}

HRESULT STDMETHODCALLTYPE Functions::put_Timeout(LONG seconds) noexcept {
  return Guard([&] {
    // RunBatch's opener copies the timeout, security, certificate and log path to each session as
    // it opens. A change halfway would give the sessions of one batch different settings.
    if (RefusedDuringBatch()) throw InvalidArgument();
    if (seconds < 0) {
      Refuse("Timeout refused: " + std::to_string(seconds) + " is negative (0 means no limit)");
      throw InvalidArgument();
    }
    m_client.SetTimeoutSeconds(seconds);
  });
}

HRESULT STDMETHODCALLTYPE Functions::get_LastError(BSTR* text) noexcept {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  return Guard([&] {
    // A copy, because the log's path is needed for this one reading and must not stay in
    // m_localNames.
    std::vector<std::string> names = m_localNames;
    names.push_back(m_log.Path());
    *text = platform::NarrowToBstrNaming(m_lastError, names);
  });
}

HRESULT STDMETHODCALLTYPE Functions::get_LogFile(BSTR* path) noexcept {
  if (path == nullptr) return E_POINTER;
  *path = nullptr;
  return Guard([&] { *path = platform::LocalPathToBstr(m_log.Path()); });
}

HRESULT STDMETHODCALLTYPE Functions::put_LogFile(BSTR path) noexcept {
  return Guard([&] {
    if (RefusedDuringBatch()) throw InvalidArgument();
    m_log.SetPath(platform::LocalPathFromWide(path));
  });
}

HRESULT STDMETHODCALLTYPE Functions::get_Security(LONG* mode) noexcept { return GetSetting(m_client.Security(), mode); }

HRESULT STDMETHODCALLTYPE Functions::put_Security(LONG mode) noexcept {
  return Guard([&] {
    if (RefusedDuringBatch()) throw InvalidArgument();
    if (mode < 0 || mode > 2) {
      Refuse("Security refused: " + std::to_string(mode) + " is not 0 (none), 1 (explicit TLS) or 2 (implicit TLS)");
      throw InvalidArgument();
    }
    m_client.SetSecurity(mode);
  });
}

HRESULT STDMETHODCALLTYPE Functions::get_TrustedCertificate(BSTR* fingerprint) noexcept {
  if (fingerprint == nullptr) return E_POINTER;
  *fingerprint = nullptr;
  return Guard([&] { SetResult(m_client.TrustedCertificate(), fingerprint); });
}

HRESULT STDMETHODCALLTYPE Functions::put_TrustedCertificate(BSTR fingerprint) noexcept {
  return Guard([&] {
    if (RefusedDuringBatch()) throw InvalidArgument();
    const std::string text = ReadText(fingerprint);
    std::string canonical;
    // Empty text skips the parser and clears the certificate. The canonical form serves only the
    // check: the text is stored as it was given.
    if (!text.empty() && !platform::ParseFingerprint(text, canonical)) {
      Refuse("TrustedCertificate refused: not a SHA-256 fingerprint (64 hexadecimal digits, in pairs joined by "
             "colons or blanks, or run together); empty clears it");
      throw InvalidArgument();
    }
    m_client.SetTrustedCertificate(text);
  });
}

HRESULT STDMETHODCALLTYPE Functions::CancelTransfer() noexcept {
  // This is the flag RunBatch gives to its Batch, while the next call reaches the transfer on
  // m_client. Both are made because nothing here asks which kind is running.
  m_batchCancel.store(true);
  m_client.RequestCancel();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Functions::ListDirectory(VARIANT path, VARIANT passive, VARIANT details,
                                                   BSTR* listing) noexcept {
  if (listing == nullptr) return E_POINTER;
  *listing = nullptr;
  return Operation([&] {
    std::string where, lines;
    int passiveFlag = 0, detailsFlag = 0;
    // The first argument that fails ends the chain: nothing is sent, and the caller gets the empty
    // listing below.
    if (ReadTextArgument(path, "path", where) && ReadIntegerArgument(passive, "passive", passiveFlag) &&
        ReadIntegerArgument(details, "details", detailsFlag) && FitsCommandLine(where, "path")) {
      if (!m_client.ListDirectory(where, passiveFlag, detailsFlag, lines)) {
        // Part of a listing could pass for the whole, so a failed one returns no lines.
        lines.clear();
        EngineFailed("the listing of " + (where.empty() ? std::string("the current directory") : where) +
                     " failed");
      }
      KeepLastReply();
    }
    SetResult(lines, listing);
  });
}
