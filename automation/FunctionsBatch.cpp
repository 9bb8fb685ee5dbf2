// Many files at once: PutFiles and GetFiles (each also moving rather than
// copying), Synchronize, the Connections setting and what a script reads
// back about each file.
#include "automation/Functions.h"
#include "engine/Batch.h"
#include "platform/base/Ascii.h"
#include "platform/text/Text.h"

namespace {

// The object's sinks hear the batch: TransferProgress for each file that
// moves, FileDone once a file is decided, always on the caller's thread.
class BatchEvents final : public batch::Listener {
 public:
  BatchEvents(EventPoint& events, platform::TransferWatch& watch) : m_events(events), m_watch(watch) {}
  void FileDone(const batch::FileResult& result) override {
    // The batch reports each decided file, but the event goes out only while the watch says
    // someone is listening.
    if (m_watch.Listening()) m_events.FireFileDone(result.name, result.result, result.reason, result.bytes);
  }
  void Progress(const std::string& file, long long done, long long total) override {
    // Sent in UTF-8 where the server reads it: shown as what it spells.
    m_events.Fire(file, done, total, true);
  }
  bool Listening() override { return m_watch.Listening(); }

 private:
  EventPoint& m_events;
  platform::TransferWatch& m_watch;
};

// Each line's name as the local name it is, the rest as any text.
BSTR ResultsText(const batch::ResultLog* log) {
  std::basic_string<OLECHAR> text;
  // Takes ownership of the string it is given: the characters are copied by their stored length
  // and the BSTR is freed here, so callers must not keep it.
  auto append = [&text](BSTR part) {
    text.append(part, SysStringLen(part));
    SysFreeString(part);
  };
  if (log != nullptr) {
    batch::ResultLog::Reader reader(*log);
    batch::FileResult result;
    while (reader.Next(result)) {
      const std::string line = batch::FormatResult(result);
      // The name ends at the first tab, and the tab stays with the rest: a line "a.txt", tab, "ok"
      // is split into "a.txt" and tab plus "ok". FormatResult must put a tab in the line, as
      // substr would throw out_of_range without one.
      const size_t tab = line.find('\t');
      append(platform::LocalPathToBstr(line.substr(0, tab)));
      append(platform::NarrowToBstr(line.substr(tab)));
    }
  }
  // With no log, or an empty one, this makes an empty string rather than null, so null can only
  // mean that the allocation failed.
  BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (result == nullptr) throw std::bad_alloc();
  return result;
}

}  // namespace

// Runs one batch for CopyFiles or Synchronize. Body gets the Batch and the settings filled in from
// the object, adds its own and starts the work; its verdict is returned once the results, counts
// and last error have been stored.
template <typename Body>
bool Functions::RunBatch(int passive, Body&& body) {
  // Cleared before the connection is checked, so a batch refused for want of one leaves no results
  // or counts from the batch before it.
  m_batchResults.reset();
  m_batchCount = 0;
  m_batchFailures = 0;
  if (!m_client.IsConnected()) {
    Failed(platform::FailureClass::ConnectionLost, "not connected");
    return false;
  }
  // A cancel left over from earlier work would otherwise stop this batch at its start.
  // CancelTransfer reaches both the batch and the session, so both are reset.
  m_batchCancel.store(false);
  m_client.Watch().ClearCancel();
  m_passive = passive;
  // More connections, logged on as Connect did, with the object's settings.
  batch::SessionOpener opener = [this](batch::Session& session, std::string& why) {
    if (!session.client) return false;
    FTPclient& client = *session.client;
    client.SetTimeoutSeconds(m_client.TimeoutSeconds());
    client.SetSecurity(m_client.Security());
    client.SetTrustedCertificate(m_client.TrustedCertificate());
    // Each extra session gets its own ProtocolLog on the same path. The session owns it and the
    // client holds a plain pointer, so the log must live as long as the client writes to it.
    if (!m_log.Path().empty()) {
      session.log = std::make_unique<ProtocolLog>();
      session.log->SetPath(m_log.Path());
      client.SetProtocolLog(session.log.get());
    }
    batch::BoundLogon(client, session.logonWaitMs);
    const bool loggedOn = LogOnAsConnected(client);
    // Lifted before the outcome is looked at, so a session that logged on does not carry the
    // logon's limit into its transfers.
    batch::EndLogonBound(client);
    if (loggedOn) return true;
    // The engine's own error comes first, the server's last reply only when there is none. Both
    // are read before LogOff, which could replace them.
    why = !client.LastError().empty() ? client.LastError() : client.LastReply();
    client.LogOff();
    return false;
  };
  BatchEvents events(m_events, m_client.Watch());
  batch::Batch run(m_client, opener, &events, m_batchCancel);
  // A connection lost mid-batch logs on again as Connect did (the object's
  // own session as a retried GetFile's does).
  run.SetReopener([this](FTPclient& client, bool first) {
    // Without a host from Connect there is nothing to log on to again, so the batch is told that
    // reopening failed.
    if (m_host.empty()) return false;
    // LogOnAgain works on m_client and also sends the TYPE the session had; the other sessions
    // only log on.
    if (first) return LogOnAgain();
    return LogOnAsConnected(client);
  });
  batch::Settings settings;
  settings.passive = passive;
  settings.connections = m_connections;
  settings.safety = m_safety;
  settings.retries = m_retries;
  // Seconds to milliseconds, widened before the multiplication: a pause of 3000000 seconds is
  // 3000000000 ms, more than a 32-bit int holds.
  settings.retryPauseMs = static_cast<long long>(m_retryPause) * 1000;
  // Up only while body runs. The catch takes it down as well, since an exception would otherwise
  // leave the object marked as busy for good.
  m_batchRunning = true;
  bool moved = false;
  try {
    moved = body(run, settings);
  } catch (...) {
    m_batchRunning = false;
    throw;
  }
  m_batchRunning = false;
  // A handler's refused call left its reason; the batch's own outcome counts.
  m_lastError.clear();
  m_lastErrorClass = platform::FailureClass::None;
  // Stored whether or not the batch succeeded, so a script can read which files moved before a
  // failure.
  m_batchResults = std::make_shared<const batch::ResultLog>(run.TakeOutcomes());
  m_batchCount = run.Done();
  m_batchFailures = run.Failed();
  KeepLastReply();
  // The name joins m_localNames because get_LastError uses that list to find the local names
  // inside the message.
  if (!moved) {
    Failed(run.LastErrorClass(), run.LastError());
    m_localNames.push_back(run.FirstFailedName());
  }
  return moved;
}

HRESULT STDMETHODCALLTYPE Functions::PutFiles(BSTR localpattern, BSTR remotedir, VARIANT recursive, VARIANT passive,
                                              LONG* result) noexcept {
  return CopyFiles(true, localpattern, remotedir, recursive, passive, result, false);
}

HRESULT STDMETHODCALLTYPE Functions::GetFiles(BSTR remotepattern, BSTR localdir, VARIANT recursive, VARIANT passive,
                                              LONG* result) noexcept {
  return CopyFiles(false, remotepattern, localdir, recursive, passive, result, false);
}

HRESULT STDMETHODCALLTYPE Functions::PutFilesAndRemove(BSTR localpattern, BSTR remotedir, VARIANT recursive,
                                                       VARIANT passive, LONG* result) noexcept {
  return CopyFiles(true, localpattern, remotedir, recursive, passive, result, true);
}

HRESULT STDMETHODCALLTYPE Functions::GetFilesAndRemove(BSTR remotepattern, BSTR localdir, VARIANT recursive,
                                                       VARIANT passive, LONG* result) noexcept {
  return CopyFiles(false, remotepattern, localdir, recursive, passive, result, true);
}

// Shared by the four copying methods. The pattern is always the source and dir the target, so
// upload decides which of the two is local and which is remote.
HRESULT Functions::CopyFiles(bool upload, BSTR patternArg, BSTR dirArg, VARIANT recursive, VARIANT passive,
                             LONG* result, bool removeSource) noexcept {
  return Operation(result, [&] {
    // Remote names too are read whole: a batch sends them as it sends
    // local names (UTF-8 where the server reads it).
    const std::string pattern = ReadPath(patternArg);
    const std::string dir = ReadPath(dirArg);
    // LastError names a remote pattern's last component alone too.
    const size_t slash = pattern.rfind('/');
    if (!upload && slash != std::string::npos) m_localNames.push_back(pattern.substr(slash + 1));
    int recursiveFlag = 0, passiveFlag = 0;
    // The checks stop at the first one that fails. Only the remote side is held to the command
    // line's limits, as the local side is not sent as a command.
    if (!ReadIntegerArgument(recursive, "recursive", recursiveFlag) ||
        !ReadIntegerArgument(passive, "passive", passiveFlag) ||
        !FitsCommandLine(upload ? dir : pattern, upload ? "remotedir" : "remotepattern"))
      return;
    // Only an empty local pattern is refused here; an empty remote one goes on to the batch.
    if (upload && pattern.empty()) {
      Refuse("localpattern refused: it is empty");
      return;
    }
    *result = RunBatch(passiveFlag, [&](batch::Batch& run, batch::Settings& settings) {
      settings.recursive = recursiveFlag != 0;
      settings.removeSource = removeSource;
      return upload ? run.PutFiles(pattern, dir, settings) : run.GetFiles(pattern, dir, settings);
    }) ? 1 : 0;
  });
}

HRESULT STDMETHODCALLTYPE Functions::Synchronize(BSTR localdir, BSTR remotedir, BSTR direction, VARIANT deleteextra,
                                                 VARIANT criteria, VARIANT passive, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string local = ReadPath(localdir);
    const std::string remote = ReadPath(remotedir);
    std::string word = ReadText(direction);
    platform::MakeAsciiLower(word);
    int deleteFlag = 0, criteriaValue = batch::kSizeAndTime, passiveFlag = 0;
    if (!ReadIntegerArgument(deleteextra, "deleteextra", deleteFlag) ||
        !ReadIntegerArgument(criteria, "criteria", criteriaValue) ||
        !ReadIntegerArgument(passive, "passive", passiveFlag) || !FitsCommandLine(remote, "remotedir"))
      return;
    // The word is in lower case by now, so "Upload" is accepted, and a refusal quotes the lowered
    // word.
    if (word != "download" && word != "upload") {
      Refuse("direction refused: \"" + word + "\" is neither \"download\" nor \"upload\"");
      return;
    }
    // The upper bound is the constant, but the message spells out 0 to 3: a change to kSizeAndTime
    // needs both.
    if (criteriaValue < 0 || criteriaValue > batch::kSizeAndTime) {
      Refuse("criteria refused: " + std::to_string(criteriaValue) + " is not one of 0 to 3");
      return;
    }
    // An empty remotedir is not refused and is passed on as it stands.
    if (local.empty()) {
      Refuse("localdir refused: it is empty");
      return;
    }
    *result = RunBatch(passiveFlag, [&](batch::Batch& run, batch::Settings& settings) {
      // Synchronizing covers subdirectories without asking; the caller chooses only the deletion
      // of extras and the criteria.
      settings.recursive = true;
      settings.deleteExtra = deleteFlag != 0;
      settings.criteria = criteriaValue;
      return run.Synchronize(local, remote, word == "upload" ? batch::Direction::Upload : batch::Direction::Download,
                             settings);
    }) ? 1 : 0;
  });
}

HRESULT STDMETHODCALLTYPE Functions::get_Connections(LONG* count) noexcept {
  if (count == nullptr) return E_POINTER;
  *count = m_connections;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Functions::put_Connections(LONG count) noexcept {
  // A count out of range leaves the old one in place. RunBatch copies the value when it starts, so
  // a change counts from the next batch.
  if (count < 1 || count > batch::kMaxConnections) return E_INVALIDARG;
  m_connections = static_cast<int>(count);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Functions::get_BatchResults(BSTR* text) noexcept {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  // The pointer is empty after a batch refused for want of a connection, and the script then reads
  // an empty string.
  return Guard([&] { *text = ResultsText(m_batchResults.get()); });
}

HRESULT STDMETHODCALLTYPE Functions::get_BatchCount(LONG* count) noexcept {
  if (count == nullptr) return E_POINTER;
  *count = m_batchCount;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Functions::get_BatchFailures(LONG* count) noexcept {
  if (count == nullptr) return E_POINTER;
  *count = m_batchFailures;
  return S_OK;
}
