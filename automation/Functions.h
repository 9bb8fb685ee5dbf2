// The automation object: its stored settings, one FTP engine, the ten
// operations of IFunctions and the members IFunctions2 and IFunctions3 add. IUnknown and
// IDispatch come from the object shell that wraps this class; so does the
// object's identity.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "VelkFTP.h"
#include "automation/EventPoint.h"
#include "engine/FTPclient.h"
#include "engine/OneShot.h"
#include "engine/ProtocolLog.h"
#include "platform/base/AutomationTypes.h"

namespace batch {
class ResultLog;
}

// Also a connection-point container with one point, for _IFunctionsEvents;
// IProvideClassInfo2 comes from the shell, which knows the type library.
class Functions : public IFunctions3, public IConnectionPointContainer, public IProvideClassInfo2 {
 public:
  // Engine without a connection, texts empty, no marshaler yet.
  Functions();
  // Releases a marshaler that FinalRelease did not; the engine then closes a
  // control connection still open, without QUIT.
  virtual ~Functions();
  Functions(const Functions&) = delete;
  Functions& operator=(const Functions&) = delete;

  // Creates the free-threaded marshaler aggregated on controllingUnknown
  // (the shell itself, or the outer object when aggregated) and keeps its
  // inner unknown. Its HRESULT decides whether creation succeeds.
  HRESULT FinalConstruct(IUnknown* controllingUnknown) noexcept;
  // Releases the marshaler; run when the last reference goes.
  void FinalRelease() noexcept;
  // The shell's answer to IMarshal: asks the marshaler for it. Any other
  // interface, or no marshaler yet, gives E_NOINTERFACE.
  HRESULT QueryMarshaler(REFIID riid, void** ppv) noexcept;

  // Connection points ------------------------------------------------------
  // One point, for DIID__IFunctionsEvents; any other identifier gives
  // CONNECT_E_NOCONNECTION. Sinks hear TransferProgress on the thread of
  // the transfer, from GetFile, PutFile and the one-shot operations.
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) noexcept override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) noexcept override;

  // Operations. Each returns S_OK whatever happens on the wire; only a null
  // result pointer (E_POINTER) or exhausted memory (E_OUTOFMEMORY) fail.

  HRESULT STDMETHODCALLTYPE ExpressPutFile(BSTR server, BSTR localfile, BSTR remotefilename,
                                           VARIANT username, VARIANT password, VARIANT port,
                                           VARIANT passive, VARIANT transfertype,
                                           LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE ExpressGetFile(BSTR server, BSTR remotefile, VARIANT username,
                                           VARIANT password, VARIANT port, VARIANT passive,
                                           VARIANT localfilename, VARIANT transfertype,
                                           VARIANT failifexists, LONG* result) noexcept override;
  // Logs on; 1 when the logon succeeded (whatever the TYPE and PASV replies
  // say). Closes a control connection still open first, with QUIT; a call
  // refused for its arguments (a line break, a logon type above 8) leaves
  // object and connection as they were.
  HRESULT STDMETHODCALLTYPE Connect(BSTR host, VARIANT port, VARIANT username, VARIANT password,
                                    VARIANT acct, VARIANT fwhost, VARIANT fwusername,
                                    VARIANT fwpassword, VARIANT fwport, VARIANT logontype,
                                    VARIANT transfertype, VARIANT passive, LONG* result) noexcept override;
  // PWD; the directory name from between the quotes (doubled quotes undone).
  // "" with ReturnMessage unchanged when PWD could not be sent or no reply
  // came.
  HRESULT STDMETHODCALLTYPE GetCurrentDirectory(BSTR* result) noexcept override;
  // QUIT without reading the reply, then closes the control connection.
  HRESULT STDMETHODCALLTYPE Close() noexcept override;
  // Sends the command unchanged; the last line of its reply. "" with nothing
  // sent for a command holding CR or LF, and "" with ReturnMessage unchanged
  // when it could not be sent or no reply came.
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR command, BSTR* result) noexcept override;
  HRESULT STDMETHODCALLTYPE get_ReturnMessage(BSTR* pVal) noexcept override;
  // CWD; 1 when the reply's digit is 2.
  HRESULT STDMETHODCALLTYPE SetCurrentDirectory(BSTR directory, LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE PutFile(BSTR localfile, BSTR remotefile, VARIANT passive,
                                    VARIANT transfertype, LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE GetFile(BSTR remotefile, VARIANT localfile, VARIANT passive,
                                    VARIANT transfertype, LONG* result) noexcept override;

  // IFunctions2 ---------------------------------------------------------------

  // Seconds any single wait on the object's connection may last; 0 (the
  // default) for none. Negative values: E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE get_Timeout(LONG* seconds) noexcept override;
  HRESULT STDMETHODCALLTYPE put_Timeout(LONG seconds) noexcept override;
  // Why the last operation gave 0 or ""; empty after one that succeeded.
  HRESULT STDMETHODCALLTYPE get_LastError(BSTR* text) noexcept override;
  // Names in path, or one tab-separated line of details per entry.
  HRESULT STDMETHODCALLTYPE ListDirectory(VARIANT path, VARIANT passive, VARIANT details,
                                          BSTR* listing) noexcept override;
  // Local file the exchange on the object's connection is appended to.
  HRESULT STDMETHODCALLTYPE get_LogFile(BSTR* path) noexcept override;
  HRESULT STDMETHODCALLTYPE put_LogFile(BSTR path) noexcept override;
  // 0 none, 1 explicit TLS, 2 implicit TLS; other values E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE get_Security(LONG* mode) noexcept override;
  HRESULT STDMETHODCALLTYPE put_Security(LONG mode) noexcept override;
  HRESULT STDMETHODCALLTYPE get_TrustedCertificate(BSTR* fingerprint) noexcept override;
  HRESULT STDMETHODCALLTYPE put_TrustedCertificate(BSTR fingerprint) noexcept override;
  // Asks the transfer in progress to stop; callable from another thread.
  // A batch stops too: no further file starts.
  HRESULT STDMETHODCALLTYPE CancelTransfer() noexcept override;

  // IFunctions3 ---------------------------------------------------------------

  // The class of the last operation's failure (platform::FailureClass); 0
  // after a success.
  HRESULT STDMETHODCALLTYPE get_LastErrorCode(LONG* code) noexcept override;
  // Every line of the last reply, joined by CR LF; ReturnMessage's reply.
  HRESULT STDMETHODCALLTYPE get_ReplyText(BSTR* text) noexcept override;
  // Remote files, on the object's connection. Paths go on the wire as
  // given; an empty one or one holding a line break is refused. 1 on
  // success, 0 with LastError on failure.
  HRESULT STDMETHODCALLTYPE DeleteFile(BSTR path, LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE RenameFile(BSTR from, BSTR to, LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE MakeDirectory(BSTR path, VARIANT parents, LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE RemoveDirectory(BSTR path, VARIANT recursive, LONG* result) noexcept override;
  // 1 present, 0 absent (LastError empty) or cannot tell (LastError set).
  HRESULT STDMETHODCALLTYPE FileExists(BSTR path, LONG* result) noexcept override;
  // Bytes, exact to 2^53; -1 on failure.
  HRESULT STDMETHODCALLTYPE FileSize(BSTR path, double* size) noexcept override;
  // YYYY-MM-DDThh:mm:ssZ; "" on failure.
  HRESULT STDMETHODCALLTYPE FileTime(BSTR path, BSTR* time) noexcept override;
  HRESULT STDMETHODCALLTYPE SetFileTime(BSTR path, BSTR time, LONG* result) noexcept override;
  // Transfer settings of GetFile and PutFile: Resume, Verify and
  // PreserveTime on (nonzero) or off (0); Retries and RetryPause (seconds)
  // 0 or more, negative values E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE get_Resume(LONG* value) noexcept override;
  HRESULT STDMETHODCALLTYPE put_Resume(LONG value) noexcept override;
  HRESULT STDMETHODCALLTYPE get_Verify(LONG* value) noexcept override;
  HRESULT STDMETHODCALLTYPE put_Verify(LONG value) noexcept override;
  HRESULT STDMETHODCALLTYPE get_PreserveTime(LONG* value) noexcept override;
  HRESULT STDMETHODCALLTYPE put_PreserveTime(LONG value) noexcept override;
  HRESULT STDMETHODCALLTYPE get_Retries(LONG* value) noexcept override;
  HRESULT STDMETHODCALLTYPE put_Retries(LONG value) noexcept override;
  HRESULT STDMETHODCALLTYPE get_RetryPause(LONG* value) noexcept override;
  HRESULT STDMETHODCALLTYPE put_RetryPause(LONG value) noexcept override;

  // Many files at once (FunctionsBatch.cpp) ------------------------------------
  // Each returns 1 when every file the call took on moved, else 0 with
  // LastError; BatchResults, BatchCount and BatchFailures then tell file by
  // file. They need a connection from Connect; Connections above 1 log more
  // connections on with Connect's arguments for the call's duration.

  HRESULT STDMETHODCALLTYPE PutFiles(BSTR localpattern, BSTR remotedir, VARIANT recursive, VARIANT passive,
                                     LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE GetFiles(BSTR remotepattern, BSTR localdir, VARIANT recursive, VARIANT passive,
                                     LONG* result) noexcept override;
  // direction "download" (the local directory made like the remote one) or
  // "upload"; criteria 0 missing files only, 1 time, 2 size, 3 either.
  HRESULT STDMETHODCALLTYPE Synchronize(BSTR localdir, BSTR remotedir, BSTR direction, VARIANT deleteextra,
                                        VARIANT criteria, VARIANT passive, LONG* result) noexcept override;
  // 1 to batch::kMaxConnections; other values E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE get_Connections(LONG* count) noexcept override;
  HRESULT STDMETHODCALLTYPE put_Connections(LONG count) noexcept override;
  // The last batch's files, one "name TAB result TAB reason TAB bytes"
  // line each (CR LF); empty before the first batch.
  HRESULT STDMETHODCALLTYPE get_BatchResults(BSTR* text) noexcept override;
  // How many files the last batch moved (or deleted), and how many failed.
  HRESULT STDMETHODCALLTYPE get_BatchCount(LONG* count) noexcept override;
  HRESULT STDMETHODCALLTYPE get_BatchFailures(LONG* count) noexcept override;
  // PutFiles and GetFiles that also remove each file's source once the file
  // is whole at the target (and verified, with Verify); directories stay.
  HRESULT STDMETHODCALLTYPE PutFilesAndRemove(BSTR localpattern, BSTR remotedir, VARIANT recursive, VARIANT passive,
                                              LONG* result) noexcept override;
  HRESULT STDMETHODCALLTYPE GetFilesAndRemove(BSTR remotepattern, BSTR localdir, VARIANT recursive, VARIANT passive,
                                              LONG* result) noexcept override;

 protected:
  // Argument readers shared by all operations ------------------------------
  // A reader that returns false leaves its output alone; the operation then
  // fails (result 0 or an empty text) before touching any member.

  // A required text argument: null gives "", cut at the first NUL.
  static std::string ReadText(BSTR text);
  // An optional text argument. A wide string is read as ReadText; other
  // kinds are first converted by the standard variant rules (references
  // followed, integers in decimal, empty as ""). False when not convertible
  // (VT_NULL, VT_ERROR, objects).
  static bool ReadOptionalText(const VARIANT& arg, std::string& out);
  // A local file name, required or optional, read as the two above but
  // kept whole for the local file functions (platform::LocalPathFromWide):
  // never for text that goes on the wire as it is (a batch's remote names
  // go through platform::WireNameOf).
  // Also kept for LastError, which shows each local name as it was given.
  std::string ReadPath(BSTR text);
  bool ReadOptionalPath(const VARIANT& arg, std::string& out);
  // An optional integer argument: converted to a 32-bit integer by the
  // standard rules (references followed, reals rounded half to even, digit
  // strings parsed, true as -1, empty as 0), then read as the unsigned value
  // of its low 16 bits (-1 gives 65535, 70000 gives 4464). False when not
  // convertible or out of the 32-bit range.
  static bool ReadOptionalInteger(const VARIANT& arg, int& out);
  // True when text holds a carriage return or a line feed: such an argument
  // may not go into a command line.
  static bool HasLineBreak(const std::string& text);
  // Lower-cases A to Z; other bytes stay as they are.
  // True when a lower-cased transfer-type word selects ASCII for the
  // operations on the object's own connection.
  static bool IsTextWord(const std::string& lowered) { return lowered == "text"; }
  // Hands text out as a new BSTR (never null); throws std::bad_alloc.
  static void SetResult(const std::string& text, BSTR* result);
  // Sends command (nothing when empty) and reads one whole reply, whatever
  // its code. False when the command could not go out or no reply came: the
  // engine's m_lastReply then is no answer to it.
  bool SendAndReadReply(const std::string& command);
  // Copies the engine's last reply line into m_returnMessage.
  void KeepLastReply() {
    m_returnMessage = m_client.LastReply();
    m_replyText = m_client.ReplyText();
  }
  // The one-shot client's reason (a refused certificate, a cut connection,
  // a wait that ran out) is added to the operation's.
  void KeepOneShotError(const OneShotClient& client) {
    const platform::FailureClass kind = client.LastErrorClass();
    if (kind != platform::FailureClass::None) m_lastErrorClass = kind;
    const std::string why = client.LastError();
    if (why.empty()) return;
    m_lastError = m_lastError.empty() ? why : m_lastError + ": " + why;
  }
  // One one-shot session: connect and log on, move, close. Each failure is
  // said; failure names a move that failed.
  bool OneShotTransfer(const std::string& host, int portNumber, const std::string& user, const std::string& pass,
                       bool passive, const std::function<bool(OneShotClient&)>& move,
                       const std::string& failure);

  // LastError ---------------------------------------------------------------

  // Runs an operation's body inside Guard with LastError cleared first; the
  // body sets it when the operation fails. A note from a log that fell
  // silent during the operation is added, once.
  template <typename Body>
  HRESULT Operation(Body&& body) noexcept {
    return Guard([&] {
      if (RefusedDuringBatch()) return;
      m_lastError.clear();
      m_localNames.clear();
      m_lastErrorClass = platform::FailureClass::None;
      m_client.ClearFailure();
      body();
      AddLogNote();
    });
  }
  // A setting read back.
  static HRESULT GetSetting(LONG value, LONG* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  // An operation whose result is 1 or 0: 0 unless body says otherwise.
  template <typename Body>
  HRESULT Operation(LONG* result, Body&& body) noexcept {
    if (result == nullptr) return E_POINTER;
    *result = 0;
    return Operation(std::forward<Body>(body));
  }
  // What a remote-file operation's engine call came to: the reply kept, the
  // failure explained, the result 1 or 0.
  void Settle(bool done, LONG* result, const std::string& failure) {
    KeepLastReply();
    if (!done) EngineFailed(failure);
    *result = done ? 1 : 0;
  }
  // While a batch runs over several connections the object's own session
  // works on another thread, so a call from an event handler that would
  // touch the session or its settings is refused, with the reason.
  bool RefusedDuringBatch() {
    if (!m_batchRunning) return false;
    Refuse("refused while a batch of files is running on this object (an event handler may read properties "
           "and call CancelTransfer only)");
    return true;
  }
  // LastError and its class: Refuse for an argument that can never work,
  // Failed for any other class.
  void Refuse(const std::string& why) { Failed(platform::FailureClass::Argument, why); }
  // Sets a count that cannot be negative (Retries, RetryPause).
  HRESULT PutCount(const char* name, LONG value, int& setting);
  void Failed(platform::FailureClass kind, const std::string& why) {
    m_lastError = why;
    m_lastErrorClass = kind;
  }
  // The readers above, naming the argument in LastError when they refuse.
  bool ReadIntegerArgument(const VARIANT& arg, const char* name, int& out);
  bool ReadTextArgument(const VARIANT& arg, const char* name, std::string& out);
  bool ReadPathArgument(const VARIANT& arg, const char* name, std::string& out);
  // False, with LastError saying so, for text holding CR or LF.
  bool FitsCommandLine(const std::string& text, const char* name);
  // A remote path: not empty, no line break.
  bool RemotePathArgument(const std::string& text, const char* name);
  // GetFile's and PutFile's transfer on the session: with Resume, Verify or
  // PreserveTime through the engine's safe transfers; with Retries, a
  // failure that may pass (platform::MayPass) is followed by the pause, a
  // new logon with the session's settings and another attempt, Resume's
  // rules deciding what a download keeps. 1 or 0.
  int TransferOnSession(const std::string& remote, const std::string& local, bool download);
  // Logs client on with the last Connect's host, account and firewall.
  bool LogOnAsConnected(FTPclient& client);
  // Logs on again as the last Connect did (TYPE as then, no PASV).
  bool LogOnAgain();
  // LastError and its class from the engine's reason; fallback (class
  // Other) when it gave none.
  void EngineFailed(const std::string& fallback);
  void AddLogNote();
  // Runs a batch on the object's connection; body calls one of its
  // operations. Keeps the results for BatchResults.
  template <typename Body>
  bool RunBatch(int passive, Body&& body);
  // PutFile and GetFile once their arguments are read: the transfer type
  // word and the passive flag settled, the transfer made and its result set.
  void SessionTransfer(const std::string& remote, const std::string& local, bool download, int passiveFlag,
                       std::string word, LONG* result);
  // PutFiles (upload) and GetFiles, and with removeSource their AndRemove
  // forms: the pattern is local for an upload, remote for a download; dir
  // the other side.
  HRESULT CopyFiles(bool upload, BSTR patternArg, BSTR dirArg, VARIANT recursive, VARIANT passive, LONG* result,
                    bool removeSource) noexcept;

  // Thrown by a body to refuse a property value with E_INVALIDARG.
  struct InvalidArgument {};

  // Runs body behind the interface boundary: std::bad_alloc becomes
  // E_OUTOFMEMORY, InvalidArgument E_INVALIDARG, any other exception
  // E_FAIL; otherwise S_OK.
  template <typename Body>
  static HRESULT Guard(Body&& body) noexcept {
    try {
      body();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const InvalidArgument&) {
      return E_INVALIDARG;
    } catch (...) {
      return E_FAIL;
    }
  }

  // State ------------------------------------------------------------------

  FTPclient m_client;
  std::string m_host;
  std::string m_username;
  std::string m_password;
  std::string m_acct;
  std::string m_fwhost;
  std::string m_fwusername;
  std::string m_fwpassword;
  std::string m_transfertype;   // lower case
  std::string m_returnMessage;  // what ReturnMessage hands out
  int m_port = 0;
  int m_fwport = 0;
  int m_logontype = 0;
  int m_passive = 0;
  std::string m_lastError;  // what LastError hands out
  // The local names the operation was given: LastError names them whole,
  // characters the narrow text lacks included.
  std::vector<std::string> m_localNames;
  // What LastErrorCode hands out: None after a success, even when a log's
  // note stands in LastError.
  platform::FailureClass m_lastErrorClass = platform::FailureClass::None;
  std::string m_replyText;  // what ReplyText hands out
  FTPclient::TransferSafety m_safety;
  int m_retries = 0;
  int m_retryPause = 5;  // seconds
  ProtocolLog m_log;        // the engine writes to it; LogFile names its file
  int m_connections = 1;
  // The last batch's outcomes, formatted only when BatchResults is read.
  std::shared_ptr<const batch::ResultLog> m_batchResults;
  int m_batchCount = 0;
  int m_batchFailures = 0;
  // Set for the life of a batch; see RefusedDuringBatch.
  bool m_batchRunning = false;
  // Raised by CancelTransfer, cleared when a batch starts.
  std::atomic<bool> m_batchCancel{false};
  IUnknown* m_marshaler = nullptr;  // owned: inner unknown of the aggregated marshaler
  // After m_client, whose watch it sets listening: it goes first.
  EventPoint m_events{this, m_client.Watch()};
};
