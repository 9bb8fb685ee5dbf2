// Many files at once over one or more logged-on control connections:
// wildcard patterns, whole trees walked from listings (remote) and from the
// file system (local), and the synchronizing of a directory with another.
// Every file moves through FTPclient::TransferFile, so each keeps the
// single-file rules (a download replaces its target only when complete).
//
// Work is a queue of jobs (list a directory, move a file, delete an entry)
// that the connections take from, so listing and moving overlap. With one
// connection everything runs on the calling thread; with more, each
// connection has a thread of its own and the calling thread only hears
// what happened and passes it on, so a listener is always told on the
// caller's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/FTPclient.h"
#include "engine/ProtocolLog.h"
#include "engine/Spool.h"
#include "platform/base/FailureClass.h"

namespace batch {

// The most connections a batch opens at once.
constexpr int kMaxConnections = 16;
// A further connection's logon waits at most this long for each step even
// without Timeout: a server that greets and then never answers (seen with
// pyftpdlib) means one connection fewer, not a batch that never ends.
constexpr long long kLogonWaitMs = 10000;
// Deeper trees are not walked (a guard against loops a listing cannot show).
constexpr int kMaxDepth = 64;
// Without the server's unique ids, a walk takes this many turns of one
// cycle of equal listings (a directory listing like the one above it, or
// like the one two above, ...) for a loop of links and stops there.
constexpr int kLoopTurns = 8;
// A synchronized directory with more entries on either side than this is
// compared in passes, each holding at most this many names of a side in
// memory (16 bytes each).
constexpr size_t kSyncBound = 16384;

// Whether the text holds '*' or '?'.
bool HasWildcards(const std::string& pattern);
// The name matches the pattern: '*' any run of characters (none too), '?'
// exactly one character (a whole UTF-8 sequence), anything else itself,
// case counting.
bool Matches(const std::string& pattern, const std::string& name);
// A name from a listing that may become a file name below the target: not
// empty, not "." or "..", no '/', '\\', NUL, CR or LF (so nothing a server
// lists can reach outside the target directory).
bool IsPlainName(const std::string& name);
// A detailed listing's time as seconds since 1970-01-01 (UTC when it ends
// in Z): "YYYY-MM-DDThh:mm:ssZ", "YYYY-MM-DDThh:mmZ", either without the
// Z, or "YYYY-MM-DD". precision, when given: how far the true time may lie
// from it (1 s, a minute, a day; 14 hours more without the Z). False for
// other text.
bool ParseListingTime(const std::string& text, long long& seconds, long long* precision = nullptr);

// What a synchronize compares; a file the target lacks always moves.
enum Criteria : int {
  kMissingOnly = 0,
  // The source's time is later than the target's.
  kTime = 1,
  // The sizes differ.
  kSize = 2,
  kSizeAndTime = kTime | kSize,
};

enum class Direction { Download, Upload };

struct FileResult {
  // Relative to the batch's directory, '/' between components; the local
  // name of the file (a download's as it was written).
  std::string name;
  // "done", "failed", "skipped" or "deleted".
  std::string result;
  // Why it failed or was skipped; "" when done or deleted.
  std::string reason;
  // The bytes moved (a done transfer), else 0.
  long long bytes = 0;
  // A failure's class.
  platform::FailureClass failure = platform::FailureClass::None;
};
// "name\tresult\treason\tbytes\r\n"; a tab, CR or LF inside name or reason
// becomes a blank, so each line splits into exactly four fields.
std::string FormatResult(const FileResult& result);

// Every file's outcome in the order it was decided, kept in a Spool: the
// outcome of a hundred thousand files costs no memory to speak of until
// someone reads it.
class ResultLog {
 public:
  void Add(const FileResult& result);
  size_t Count() const { return m_records.Size(); }
  class Reader {
   public:
    explicit Reader(const ResultLog& log) : m_records(log.m_records) {}
    bool Next(FileResult& result);

   private:
    Spool::Reader m_records;
    std::string m_record;
  };
  // Every line FormatResult gives, joined.
  std::string Text() const;

 private:
  Spool m_records;
};

struct Settings {
  int passive = 0;
  bool recursive = false;
  int connections = 1;
  // Synchronize: remove from the target what the source does not have.
  bool deleteExtra = false;
  int criteria = kSizeAndTime;
  // Each file as a single transfer takes them (Resume, Verify, PreserveTime).
  FTPclient::TransferSafety safety;
  // A file that failed for a reason that may pass is tried this many times
  // more, each time after retryPauseMs, by whichever connection is free
  // then (the others go on meanwhile). A connection that stopped answering
  // logs on again through the reopener, after the same pause, up to this
  // many times in a row.
  int retries = 0;
  long long retryPauseMs = 0;
  // How many names of a synchronized directory's side are held at once
  // (0: all).
  size_t syncBound = kSyncBound;
  // The bound of a further connection's logon (kLogonWaitMs), or Timeout's
  // when that is shorter.
  long long logonWaitMs = kLogonWaitMs;
  // GetFiles and PutFiles: each file's source (the remote file, or the
  // local one) is removed once its copy is whole at the target; a file that
  // did not move, or whose copy is in doubt, keeps it.
  bool removeSource = false;
};

// Hears a batch, always on the thread that called it.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void FileDone(const FileResult& result) = 0;
  // As platform::TransferWatch's handler, for each file that moves; asked
  // only when Listening() said true at the start.
  virtual void Progress(const std::string& file, long long done, long long total) = 0;
  virtual bool Listening() = 0;
};

// One more control connection, logged on as the first is. client is made
// by the batch before the opener runs; the opener sets it up and logs it on
// (and keeps it: the batch may abandon its logon from another thread once
// the other connections have done everything). log, when set, is the
// connection's own protocol log and outlives the client.
struct Session {
  std::unique_ptr<ProtocolLog> log;
  std::unique_ptr<FTPclient> client;
  // Given by the batch: what the opener passes to BoundLogon.
  long long logonWaitMs = kLogonWaitMs;
};
// Bounds every wait of the client's next logon by waitMs unless its Timeout
// is already as short; EndLogonBound gives it back its Timeout.
void BoundLogon(FTPclient& client, long long waitMs);
void EndLogonBound(FTPclient& client);
// Opens one more session; false with why when it could not (a server that
// allows fewer connections, say). Called on the thread that will use it.
using SessionOpener = std::function<bool(Session& session, std::string& why)>;
// Logs a connection of the batch on anew after it was lost (first: the
// caller's own), as Connect did; false with the reason in the client's
// LastError. The batch logs the client off before and bounds the logon's
// waits as it does a further connection's.
using SessionReopener = std::function<bool(FTPclient& client, bool first)>;

class Batch {
 public:
  // first: the caller's logged-on connection, used by the batch for its
  // duration (its progress handler is lent out and given back). cancel:
  // raised by anyone to stop the batch; finished files stay, the file in
  // progress is abandoned as a single transfer is, no later one starts.
  // listener may be null.
  Batch(FTPclient& first, SessionOpener opener, Listener* listener, const std::atomic<bool>& cancel);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Without one, a lost connection takes no more files.
  void SetReopener(SessionReopener reopener) { m_reopener = std::move(reopener); }

  // The entries of the pattern's directory whose names match its last
  // component ("*" when it ends in "/"; matched against the local name
  // each entry would get), into localDir (created as needed): files, and with recursive the matching directories whole.
  // True when the directory could be listed and every file moved; a
  // pattern without wildcards that names nothing is a failure.
  bool GetFiles(const std::string& remotePattern, const std::string& localDir, const Settings& settings);
  // The same the other way: local files matching the pattern into
  // remoteDir (MKD where missing).
  bool PutFiles(const std::string& localPattern, const std::string& remoteDir, const Settings& settings);
  // Makes the target like the source, both trees whole: a file moves when
  // the target lacks it or the criteria say it differs; with deleteExtra,
  // what the target has beyond the source goes (files and directories
  // below the target only). A download takes the listed time of the
  // remote file, so an unchanged tree moves nothing the next time.
  bool Synchronize(const std::string& localDir, const std::string& remoteDir, Direction direction,
                   const Settings& settings);

  // Every file's outcome in the order they were decided (a copy, for a
  // batch of a few: Outcomes reads them one by one).
  std::vector<FileResult> Results() const;
  const ResultLog& Outcomes() const { return m_results; }
  ResultLog TakeOutcomes() { return std::move(m_results); }
  int Done() const { return m_done; }
  int Failed() const { return m_failed; }
  // Why the batch as a whole failed: the first file's reason, or a
  // directory that could not be read, or "cancelled"; "" after a success.
  const std::string& LastError() const { return m_lastError; }
  // The file LastError names (as LocalPathText shows it there).
  const std::string& FirstFailedName() const { return m_firstFailure.name; }
  // Its class; None after a success.
  platform::FailureClass LastErrorClass() const { return m_lastErrorClass; }
  // How many connections did the work (fewer than asked when the server
  // refused some).
  int ConnectionsUsed() const { return m_connectionsUsed; }
  // The most names of one side of a synchronized directory held in memory
  // at once (the bound at work).
  size_t LargestSyncIndex() const { return m_largestSyncIndex; }

  struct Job;
  struct Shared;

 private:
  bool Run(std::vector<Job> firstJobs, const Settings& settings);
  void Work(FTPclient& client, Shared& shared);
  // False when a file failed to move (the connection is then checked).
  bool DoJob(FTPclient& client, Job& job, Shared& shared);
  void Record(Shared& shared, FileResult result);
  // A file that moved, with removeSource: its source goes, over the
  // connection that moved it, and its line is recorded. False when the
  // source stays (the line says why).
  bool RemoveSource(FTPclient& client, const Job& job, long long bytes, Shared& shared);
  void Push(Shared& shared, const Job& job);
  // True when the job goes back for a later try (Retries allow it): last
  // is its outcome should no try be left.
  bool RetryLater(Shared& shared, const Job& job, FileResult last);
  // A lost connection logged on again (and the first in its directory);
  // false when Retries do not allow it or it could not be.
  bool Reconnect(FTPclient& client, Shared& shared);
  // RetryPause; false when the batch stopped meanwhile (or, for a further
  // connection, nothing is left for it to do).
  bool PauseBeforeRetry(Shared& shared, bool first);
  std::string AbsoluteRemote(const std::string& path, const Settings& settings);
  // A remote path the caller named, in the form the batch sends local
  // names in; false (LastError said) when it cannot be sent as itself.
  bool WireRemote(const std::string& path, std::string& wire);

  FTPclient& m_first;
  SessionOpener m_opener;
  SessionReopener m_reopener;
  // Where the caller's connection stood, for its logon anew.
  std::string m_firstDirectory;
  Listener* m_listener;
  const std::atomic<bool>& m_cancel;
  Settings m_settings;
  Direction m_direction = Direction::Download;
  // The batch walks remote directories down (a recursive GetFiles, a
  // download Synchronize): each connection asks for the unique fact.
  bool m_walksRemote = false;
  ResultLog m_results;
  // The first that failed, which LastError names.
  FileResult m_firstFailure;
  int m_done = 0;
  int m_failed = 0;
  int m_connectionsUsed = 0;
  size_t m_largestSyncIndex = 0;
  std::string m_lastError;
  platform::FailureClass m_lastErrorClass = platform::FailureClass::None;
};

}  // namespace batch
