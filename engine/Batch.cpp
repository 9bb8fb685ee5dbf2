#include "engine/Batch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <mutex>

#include "engine/Listing.h"
#include "platform/files/LocalFile.h"
#include "platform/files/LocalNames.h"
#include "platform/files/LocalTree.h"
#include "platform/text/Text.h"
#include "platform/base/Thread.h"

namespace batch {
namespace {

// What a recursive local delete keeps in memory of each directory's names.
constexpr size_t kDeleteMemory = 4096;

// Length of the UTF-8 sequence a lead byte starts; 1 for anything else, so
// bytes that are no UTF-8 still count one each.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool MatchFrom(const std::string& pattern, size_t p, const std::string& name, size_t n) {
  // Greedy with one backtrack point: the last '*' seen.
  size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      n += SequenceLength(static_cast<unsigned char>(name[n]));
      if (n > name.size()) n = name.size();
      ++p;
      continue;
    }
    if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::string::npos) return false;
    p = starP;
    starN += SequenceLength(static_cast<unsigned char>(name[starN]));
    n = starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string RemoteJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string LocalJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  for (const char* s = platform::LocalSeparators(); *s != '\0'; ++s)
    if (last == *s) return dir + name;
  return dir + "/" + name;
}

std::string RelativeJoin(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

struct RemoteEntry {
  std::string type;
  long long size = -1;
  long long time = -1;
  // How far the listed time may lie from the true one.
  long long precision = 1;
  std::string name;
  std::string unique;
};

long long NumberOr(const std::string& text, long long otherwise) {
  if (text.empty()) return otherwise;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (1LL << 58)) return otherwise;
    value = value * 10 + (c - '0');
  }
  return value;
}

RemoteEntry FromListing(const listing::Entry& listed) {
  RemoteEntry entry;
  entry.type = listed.type;
  entry.size = NumberOr(listed.size, -1);
  if (!ParseListingTime(listing::FormatTime(listed.time), entry.time, &entry.precision)) entry.time = -1;
  entry.name = listed.name;
  entry.unique = listed.unique;
  return entry;
}

// Each entry of a spooled listing, in order.
template <typename Take>
void ForEachEntry(const listing::Spooled& entries, Take take) {
  listing::Spooled::Reader reader(entries);
  listing::Entry listed;
  while (reader.Next(listed)) take(FromListing(listed));
}

// 64-bit FNV-1a: quick, and spread well enough for names and ids.
unsigned long long Fnv1a(const std::string& text) {
  unsigned long long h = 14695981039346656037ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// A stretch of the 64-bit hashes of names, from lo and below hi (to the end
// when open): a large directory is compared one stretch at a time.
struct HashRange {
  unsigned long long lo = 0;
  unsigned long long hi = 0;
  bool open = true;
  bool Holds(unsigned long long hash) const { return hash >= lo && (open || hash < hi); }
};

// One side of a synchronized directory, for looking its names up: each
// entry a record in a Spool, the name it is matched by (its key) first.
// In memory only an index of the keys of one HashRange: a hash and where
// the record lies, 16 bytes an entry and at most a bound of them, so that
// a directory of any size is compared in passes, each over the names
// whose hashes the range holds on both sides. Records are read back
// whole, the key included.
class Side {
 public:
  enum class Lookup { Found, Absent, Unreadable };

  void Add(const std::string& key, const RecordWriter& rest) {
    m_records.Push(RecordWriter().Text(key).Record() + rest.Record());
  }
  size_t Count() const { return m_records.Size(); }

  // Indexes the keys range holds, at most bound of them (0: no bound):
  // beyond it, range ends lower, at the smallest hash left out (so a run
  // of equal hashes is never split; only names whose 64-bit hashes are
  // all the same can go past the bound). False when the records could
  // not all be read back.
  bool Index(HashRange& range, size_t bound) {
    m_index.clear();
    m_index.shrink_to_fit();
    m_index.reserve(bound == 0 ? Count() : std::min(Count(), bound) + 1);
    // A heap with the largest hash on top once the bound is reached.
    bool heaped = false;
    unsigned long long smallest = ~0ULL;
    Spool::Reader reader(m_records);
    std::string record, key;
    size_t read = 0;
    for (long long at = reader.At(); reader.Next(record); at = reader.At()) {
      ++read;
      RecordReader fields(record);
      if (!fields.Text(key)) return false;
      const unsigned long long hash = Hash(key);
      if (!range.Holds(hash)) continue;
      m_index.emplace_back(hash, at);
      smallest = std::min(smallest, hash);
      if (heaped) {
        std::push_heap(m_index.begin(), m_index.end());
      } else if (bound != 0 && m_index.size() > bound) {
        std::make_heap(m_index.begin(), m_index.end());
        heaped = true;
      }
      if (!heaped || m_index.size() <= bound) continue;
      const unsigned long long top = m_index.front().first;
      if (top == smallest) {
        // All one hash: kept together, whatever their number.
        if (top != ~0ULL) {
          range.hi = top + 1;
          range.open = false;
        }
        continue;
      }
      while (m_index.front().first == top) {
        std::pop_heap(m_index.begin(), m_index.end());
        m_index.pop_back();
      }
      range.hi = top;
      range.open = false;
    }
    if (read != Count()) return false;
    std::sort(m_index.begin(), m_index.end());
    m_largest = std::max(m_largest, m_index.size());
    return true;
  }
  // Drops what the range no longer holds (the other side ended it lower).
  void Narrow(const HashRange& range) {
    if (range.open) return;
    m_index.erase(std::lower_bound(m_index.begin(), m_index.end(), std::make_pair(range.hi, -1LL)), m_index.end());
  }
  // The record added under key, which the indexed range must hold.
  Lookup Find(const std::string& key, std::string& record) const {
    const unsigned long long hash = Hash(key);
    auto it = std::lower_bound(m_index.begin(), m_index.end(), std::make_pair(hash, -1LL));
    for (; it != m_index.end() && it->first == hash; ++it) {
      std::string name;
      if (!m_records.ReadAt(it->second, record)) return Lookup::Unreadable;
      RecordReader fields(record);
      if (fields.Text(name) && name == key) return Lookup::Found;
    }
    return Lookup::Absent;
  }
  // Every record whose key range holds, in the order added; false when
  // not all could be read back.
  template <typename Take>
  bool ForEach(const HashRange& range, Take take) const {
    Spool::Reader reader(m_records);
    std::string record, key;
    size_t read = 0;
    while (reader.Next(record)) {
      ++read;
      RecordReader fields(record);
      if (!fields.Text(key)) return false;
      if (range.Holds(Hash(key))) take(record);
    }
    return read == Count();
  }
  // The most entries an index held at once.
  size_t Largest() const { return m_largest; }

 private:
  static unsigned long long Hash(const std::string& key) { return Fnv1a(key); }
  Spool m_records;
  std::vector<std::pair<unsigned long long, long long>> m_index;
  size_t m_largest = 0;
};

// The local name of the file a download of a listed one makes; a name no
// local file can have is kept as listed.
std::string LocalName(const std::string& listed) {
  std::string local;
  return platform::LocalNameOf(listed, local) ? local : listed;
}

// What both sides of a synchronize are matched by: one key for the names
// the local system counts as one file.
std::string MatchKey(const std::string& local) { return platform::LocalNameKey(local); }

// key: MatchKey of the local name of the same file.
void AddRemote(Side& side, const std::string& key, const RemoteEntry& entry) {
  side.Add(key, RecordWriter()
                    .Text(entry.type)
                    .Number(entry.size)
                    .Number(entry.time)
                    .Number(entry.precision)
                    .Text(entry.name)
                    .Text(entry.unique));
}

// The entry as listed (its listed name, not its key).
RemoteEntry DecodeRemote(const std::string& record) {
  RemoteEntry entry;
  RecordReader fields(record);
  std::string key;
  fields.Text(key);
  fields.Text(entry.type);
  fields.Number(entry.size);
  fields.Number(entry.time);
  fields.Number(entry.precision);
  fields.Text(entry.name);
  fields.Text(entry.unique);
  return entry;
}

// key: its name.
void AddLocal(Side& side, const std::string& key, const platform::LocalEntry& entry) {
  side.Add(key, RecordWriter()
                    .Number(static_cast<long long>(entry.kind))
                    .Number(entry.size)
                    .Number(entry.modified)
                    .Text(entry.name));
}

platform::LocalEntry DecodeLocal(const std::string& record) {
  platform::LocalEntry entry;
  RecordReader fields(record);
  std::string key;
  fields.Text(key);
  long long kind = static_cast<long long>(platform::LocalEntry::Kind::Other);
  fields.Number(kind);
  entry.kind = static_cast<platform::LocalEntry::Kind>(kind);
  fields.Number(entry.size);
  fields.Number(entry.modified);
  fields.Text(entry.name);
  return entry;
}

// tolerance: the listed time's precision (a LIST line gives minutes only,
// an older one the day only, machine listings seconds).
bool Differs(long long sourceSize, long long sourceTime, long long targetSize, long long targetTime,
             long long tolerance, int criteria) {
  if ((criteria & kSize) && sourceSize >= 0 && targetSize >= 0 && sourceSize != targetSize) return true;
  if ((criteria & kTime) && sourceTime >= 0 && targetTime >= 0 && sourceTime - targetTime >= tolerance) return true;
  return false;
}

std::string Blanked(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string EngineReason(const FTPclient& client, const char* fallback) {
  if (!client.LastError().empty()) return client.LastError();
  if (!client.LastReply().empty()) return "the server answered: " + client.LastReply();
  return fallback;
}

platform::FailureClass EngineClass(const FTPclient& client) {
  const platform::FailureClass kind = client.FailureKind();
  return kind != platform::FailureClass::None ? kind : platform::ReplyFailureClass(client.ReplyDigit());
}

// Whether the server reads names in UTF-8 (its features say UTF8).
bool TakesUtf8(FTPclient& client) {
  FTPclient::Features features;
  return client.ServerFeatures(features) && features.utf8;
}

bool SaysExists(const std::string& reply) {
  std::string lower = reply;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("exist") != std::string::npos;
}

// A remote directory and any missing above it (as mkdir -p); true when it
// is there afterwards. One MKD where it is made or the refusal says it
// exists; only other refusals (vsftpd's "Create directory operation
// failed", a missing parent) cost the walk from the top. made: the first
// MKD made it, so it is empty.
bool MakeRemoteDirectories(FTPclient& client, const std::string& path, bool* made = nullptr) {
  if (made) *made = false;
  if (client.SendCommand("MKD " + path)) {
    if (made) *made = true;
    return true;
  }
  if (!client.IsConnected() || client.ReplyDigit() != 5) return false;
  if (SaysExists(client.LastReply())) {
    client.ClearFailure();
    return true;
  }
  return client.MakeRemoteDirectory(path, true);
}

// A unique fact as a number; 0 stands for none.
unsigned long long UniqueId(const std::string& unique) {
  if (unique.empty()) return 0;
  const unsigned long long h = Fnv1a(unique);
  return h == 0 ? 1 : h;
}

// Whether the listings from the top down to this one (current, last) end
// in kLoopTurns turns of one cycle of listings, as a loop of links gives
// on a server that follows them, all the way to the depth limit.
bool RepeatsAbove(const std::vector<unsigned long long>& above, unsigned long long current) {
  std::vector<unsigned long long> chain = above;
  chain.push_back(current);
  const size_t n = chain.size();
  for (size_t period = 1; period * kLoopTurns <= n; ++period) {
    bool cycles = true;
    for (size_t i = n - period * kLoopTurns; i + period < n && cycles; ++i) cycles = chain[i] == chain[i + period];
    if (cycles) return true;
  }
  return false;
}

// Whether path is a directory the session can change into: CWD there and
// back to where it was (MLST would describe a link itself, not what it
// names).
bool ChangesInto(FTPclient& client, const std::string& path) {
  if (!client.SendCommand("PWD")) return false;
  const std::string here = ReadQuotedName(client.LastReply()).name;
  if (here.empty() || !client.SendCommand("CWD " + path)) return false;
  client.SendCommand("CWD " + here);
  return true;
}

// After an upload that failed or was cancelled once the server had begun
// writing the remote file: the part under the file's name would pass for
// the file, so it goes, if the control connection still answers. What the
// server still holds is ours only when it is no longer than what was sent
// (a server that stores to another name keeps the old file whole until the
// upload completes). A note for the file's reason.
std::string RemovePartialUpload(FTPclient& client, const std::string& remote) {
  const FTPclient::UploadTrace trace = client.LastUpload();
  if (!trace.begun || trace.complete || !client.IsConnected()) return "";
  if (client.SendCommand("SIZE " + remote)) {
    long long size = -1;
    const std::string& reply = client.LastReply();
    const size_t blank = reply.find(' ');
    if (blank != std::string::npos) size = NumberOr(reply.substr(blank + 1), -1);
    if (size > trace.sent)
      return "; the server's file is longer than what was sent (" + std::to_string(size) + " bytes): kept";
  } else if (client.LastReply().compare(0, 3, "550") == 0) {
    // Not there: the server let the part go itself.
    return "";
  }
  if (!client.IsConnected()) return "";
  if (client.SendCommand("DELE " + remote)) return "; the part on the server was deleted";
  return "; the part on the server could not be deleted: " + client.LastReply();
}

// A download's top local directory, made when missing; false with the
// reason kept when it cannot be.
bool MakeTopDirectory(const std::string& local, std::string& error, platform::FailureClass& kind) {
  std::string why;
  if (platform::MakeLocalDirectories(local, why)) return true;
  error = why;
  kind = platform::FailureClass::LocalFile;
  return false;
}

}  // namespace

bool HasWildcards(const std::string& pattern) { return pattern.find_first_of("*?") != std::string::npos; }

bool Matches(const std::string& pattern, const std::string& name) { return MatchFrom(pattern, 0, name, 0); }

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || c == '\r' || c == '\n') return false;
  return true;
}

bool ParseListingTime(const std::string& text, long long& seconds, long long* precision) {
  // YYYY-MM-DD, then optionally Thh:mm, :ss and Z.
  auto number = [&](size_t at, size_t length, int& out) {
    out = 0;
    if (at + length > text.size()) return false;
    for (size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, m, d, hh = 0, mm = 0, ss = 0;
  if (text.size() < 10 || !number(0, 4, y) || text[4] != '-' || !number(5, 2, m) || text[7] != '-' ||
      !number(8, 2, d))
    return false;
  size_t i = 10;
  long long step = 86400;
  if (i < text.size()) {
    if (text[i] != 'T' || !number(i + 1, 2, hh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !number(i + 4, 2, mm))
      return false;
    i += 6;
    step = 60;
    if (i < text.size() && text[i] == ':') {
      if (!number(i + 1, 2, ss)) return false;
      i += 3;
      step = 1;
    }
  }
  bool utc = false;
  if (i < text.size() && text[i] == 'Z') {
    utc = true;
    ++i;
  }
  if (i != text.size()) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return false;
  // Days from a civil date (H. Hinnant's algorithm).
  const int yy = y - (m <= 2 ? 1 : 0);
  const int era = yy / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
  seconds = days * 86400 + hh * 3600 + mm * 60 + ss;
  // A day alone or a time without its zone is the server's own calendar:
  // anywhere within the zones' spread of UTC.
  if (precision) *precision = step + (utc ? 0 : 14 * 3600);
  return true;
}

std::string FormatResult(const FileResult& result) {
  return Blanked(result.name) + "\t" + result.result + "\t" + Blanked(result.reason) + "\t" +
         std::to_string(result.bytes) + "\r\n";
}

// ---------------------------------------------------------------------------

struct Batch::Job {
  // Compare: a synchronized file that size and time call unchanged, moved
  // when the server's checksum says otherwise (Verify).
  // Link: a remote symbolic link, fetched when it names a file (with
  // synchronize, when the file differs); one naming a directory is never
  // walked.
  enum class Kind { ListRemote, ListLocal, Sync, Transfer, DeleteRemote, DeleteLocal, Compare, Link };
  Kind kind = Kind::Transfer;
  std::string remote;
  std::string local;
  std::string relative;
  // The top directory only: which entries count ("" for all).
  std::string pattern;
  bool top = false;
  bool download = true;
  bool isDirectory = false;
  // A synchronized upload's remote directory was just made: nothing to list.
  bool remoteMissing = false;
  // The caller named this entry (no wildcards): its skip fails the call.
  bool named = false;
  // A Link of a synchronize: compared with the local file first.
  bool synchronized = false;
  long long size = -1;
  // How often this file was tried before.
  int attempts = 0;
  // A download's listed time, given to the local file afterwards; an
  // upload's local time as listed (a source changed since is not removed).
  long long time = -1;
  int depth = 0;
  // Fingerprints of the listings of the directories above (loop guard).
  std::vector<unsigned long long> ancestors;
  // Where the server gives the unique fact: the ids (UniqueId) of the
  // directories above, and of this one as its parent listed it (0 unknown).
  std::vector<unsigned long long> entered;
  unsigned long long enteredAs = 0;
};

struct Batch::Shared {
  struct Note {
    bool isFile = true;
    FileResult result;
    std::string file;
    long long done = 0;
    long long total = 0;
  };

  platform::Mutex lock;
  platform::Condition changed;
  // Jobs waiting for a connection, oldest first (EncodeJob's records): a
  // tree's hundred thousand files wait out of memory.
  Spool jobs;
  int busy = 0;
  bool stop = false;
  bool threaded = false;
  bool listening = false;
  int workersRunning = 0;
  std::deque<Note> notes;
  std::vector<FTPclient*> clients;
  // Further connections whose logon is under way.
  std::vector<FTPclient*> loggingOn;
  std::string topFailure;
  platform::FailureClass topFailureClass = platform::FailureClass::None;
  std::string refusedConnection;
  // Jobs to try again, each once its pause is over (few: in memory).
  struct Retry {
    long long dueMs = 0;
    std::string job;
    // What is said should no connection be left to try it.
    FileResult last;
  };
  std::vector<Retry> retries;
};

namespace {

std::string EncodeJob(const Batch::Job& job) {
  RecordWriter record;
  record.Number(static_cast<long long>(job.kind))
      .Text(job.remote)
      .Text(job.local)
      .Text(job.relative)
      .Text(job.pattern)
      .Number((job.top ? 1 : 0) | (job.download ? 2 : 0) | (job.isDirectory ? 4 : 0) | (job.remoteMissing ? 8 : 0) |
              (job.named ? 16 : 0) | (job.synchronized ? 32 : 0))
      .Number(job.size)
      .Number(job.attempts)
      .Number(job.time)
      .Number(job.depth)
      .Number(static_cast<long long>(job.ancestors.size()));
  for (unsigned long long above : job.ancestors) record.Number(static_cast<long long>(above));
  record.Number(static_cast<long long>(job.enteredAs)).Number(static_cast<long long>(job.entered.size()));
  for (unsigned long long above : job.entered) record.Number(static_cast<long long>(above));
  return record.Record();
}

bool DecodeJob(const std::string& record, Batch::Job& job) {
  RecordReader fields(record);
  long long kind = 0, flags = 0, attempts = 0, depth = 0, ancestors = 0;
  job = Batch::Job();
  if (!fields.Number(kind) || !fields.Text(job.remote) || !fields.Text(job.local) || !fields.Text(job.relative) ||
      !fields.Text(job.pattern) || !fields.Number(flags) || !fields.Number(job.size) || !fields.Number(attempts) ||
      !fields.Number(job.time) || !fields.Number(depth) || !fields.Number(ancestors) || ancestors < 0 ||
      ancestors > kMaxDepth)
    return false;
  job.kind = static_cast<Batch::Job::Kind>(kind);
  job.top = (flags & 1) != 0;
  job.download = (flags & 2) != 0;
  job.isDirectory = (flags & 4) != 0;
  job.remoteMissing = (flags & 8) != 0;
  job.named = (flags & 16) != 0;
  job.synchronized = (flags & 32) != 0;
  job.attempts = static_cast<int>(attempts);
  job.depth = static_cast<int>(depth);
  for (long long i = 0; i < ancestors; ++i) {
    long long above = 0;
    if (!fields.Number(above)) return false;
    job.ancestors.push_back(static_cast<unsigned long long>(above));
  }
  long long enteredAs = 0, entered = 0;
  if (!fields.Number(enteredAs) || !fields.Number(entered) || entered < 0 || entered > kMaxDepth) return false;
  job.enteredAs = static_cast<unsigned long long>(enteredAs);
  for (long long i = 0; i < entered; ++i) {
    long long above = 0;
    if (!fields.Number(above)) return false;
    job.entered.push_back(static_cast<unsigned long long>(above));
  }
  return true;
}

// False when none is left (or the spool could not give it back).
bool PopJob(Spool& jobs, Batch::Job& job) {
  std::string record;
  return jobs.Pop(record) && DecodeJob(record, job);
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nothing waits, nothing is being done: the batch is over. Under the lock.
bool Idle(const Batch::Shared& shared) { return shared.jobs.Empty() && shared.retries.empty() && shared.busy == 0; }

// Milliseconds until the next retry is due (0: one is), -1 for none.
long long NextRetryInMs(const Batch::Shared& shared) {
  long long next = -1;
  const long long now = NowMs();
  for (const Batch::Shared::Retry& retry : shared.retries) {
    const long long left = retry.dueMs > now ? retry.dueMs - now : 0;
    if (next < 0 || left < next) next = left;
  }
  return next;
}

// A retry that is due (the oldest first), else the next job in the queue.
bool TakeJob(Batch::Shared& shared, Batch::Job& job) {
  const long long now = NowMs();
  for (auto it = shared.retries.begin(); it != shared.retries.end(); ++it) {
    if (it->dueMs > now) continue;
    const bool read = DecodeJob(it->job, job);
    shared.retries.erase(it);
    if (read) return true;
    break;
  }
  return PopJob(shared.jobs, job);
}

}  // namespace

void ResultLog::Add(const FileResult& result) {
  m_records.Push(RecordWriter()
                     .Text(result.name)
                     .Text(result.result)
                     .Text(result.reason)
                     .Number(result.bytes)
                     .Number(static_cast<long long>(result.failure))
                     .Record());
}

bool ResultLog::Reader::Next(FileResult& result) {
  if (!m_records.Next(m_record)) return false;
  RecordReader fields(m_record);
  long long failure = 0;
  if (!fields.Text(result.name) || !fields.Text(result.result) || !fields.Text(result.reason) ||
      !fields.Number(result.bytes) || !fields.Number(failure))
    return false;
  result.failure = static_cast<platform::FailureClass>(failure);
  return true;
}

std::string ResultLog::Text() const {
  std::string text;
  Reader reader(*this);
  FileResult result;
  while (reader.Next(result)) text += FormatResult(result);
  return text;
}

std::vector<FileResult> Batch::Results() const {
  std::vector<FileResult> all;
  ResultLog::Reader reader(m_results);
  FileResult result;
  while (reader.Next(result)) all.push_back(result);
  return all;
}

void BoundLogon(FTPclient& client, long long waitMs) {
  if (waitMs <= 0) return;
  if (client.TimeoutSeconds() > 0 && client.TimeoutSeconds() <= waitMs / 1000) return;
  client.SetWaits(platform::WaitPolicy::Limits(waitMs, waitMs));
}

void EndLogonBound(FTPclient& client) { client.ClearWaits(); }

Batch::Batch(FTPclient& first, SessionOpener opener, Listener* listener, const std::atomic<bool>& cancel)
    : m_first(first), m_opener(std::move(opener)), m_listener(listener), m_cancel(cancel) {}

Batch::~Batch() = default;

void Batch::Record(Shared& shared, FileResult result) {
  {
    std::lock_guard<platform::Mutex> guard(shared.lock);
    if (result.result == "done" || result.result == "deleted") ++m_done;
    if (result.result == "failed" && m_failed++ == 0) m_firstFailure = result;
    m_results.Add(result);
    if (shared.threaded) {
      Shared::Note note;
      note.result = std::move(result);
      shared.notes.push_back(std::move(note));
      shared.changed.NotifyAll();
      return;
    }
  }
  if (m_listener) m_listener->FileDone(result);
}

bool Batch::RemoveSource(FTPclient& client, const Job& job, long long bytes, Shared& shared) {
  auto kept = [&](const std::string& why, platform::FailureClass kind) {
    Record(shared, {job.relative, "failed",
                    (job.download ? "downloaded, but it stays on the server: " : "uploaded, but the local file stays: ") +
                        why,
                    bytes < 0 ? 0 : bytes, kind});
    return false;
  };
  if (m_cancel.load()) return kept("cancelled", platform::FailureClass::Cancelled);
  platform::LocalEntry here;
  const bool found = platform::LocalEntryOf(job.local, here) && here.kind == platform::LocalEntry::Kind::File;
  if (job.download) {
    // A listed size the copy does not have: the file changed since (still
    // being written, say), and what came is not all of it.
    if (!found) return kept("the local copy is not there", platform::FailureClass::LocalFile);
    bytes = here.size;
    if (job.size >= 0 && here.size != job.size)
      return kept("the copy has " + std::to_string(here.size) + " bytes, the listing said " +
                      std::to_string(job.size) + " (did it change meanwhile?)",
                  platform::FailureClass::Verification);
    if (client.SendCommand("DELE " + job.remote)) {
      Record(shared, {job.relative, "done", "", bytes});
      return true;
    }
    return kept(!client.LastError().empty() ? client.LastError() : "the server answered DELE: " + client.LastReply(),
                EngineClass(client));
  }
  // Written to since it was listed: what went is not what is here now.
  if (!found || (job.size >= 0 && here.size != job.size) || (job.time >= 0 && here.modified != job.time))
    return kept("it changed while it was sent", platform::FailureClass::Verification);
  if (!platform::RemoveFile(job.local))
    return kept(LocalFileFailure("", job.local, " cannot be removed"), platform::FailureClass::LocalFile);
  Record(shared, {job.relative, "done", "", bytes < 0 ? 0 : bytes});
  return true;
}

void Batch::Push(Shared& shared, const Job& job) {
  const std::string record = EncodeJob(job);
  std::lock_guard<platform::Mutex> guard(shared.lock);
  shared.jobs.Push(record);
  shared.changed.NotifyAll();
}

std::string Batch::AbsoluteRemote(const std::string& path, const Settings& settings) {
  // Other connections start where the logon put them, not where the
  // caller's connection has moved to.
  if (settings.connections <= 1 || (!path.empty() && path[0] == '/')) return path;
  if (!m_first.SendCommand("PWD")) return path;
  // An unclosed quote still names what follows it, as before.
  const std::string here = ReadQuotedName(m_first.LastReply()).name;
  if (here.empty() || here[0] != '/') return path;
  return path.empty() ? here : RemoteJoin(here, path);
}

bool Batch::WireRemote(const std::string& path, std::string& wire) {
  if (platform::WireNameOf(path, [this] { return TakesUtf8(m_first); }, wire)) return true;
  m_lastError = "remote directory " + platform::LocalPathText(path) +
                " cannot be sent as itself: the server announces no UTF8 and the system's code page lacks a "
                "character of it (or it holds a lone surrogate): nothing sent";
  m_lastErrorClass = platform::FailureClass::Argument;
  return false;
}

bool Batch::GetFiles(const std::string& remotePattern, const std::string& localDir, const Settings& settings) {
  m_direction = Direction::Download;
  m_walksRemote = settings.recursive;
  std::string dir, pattern;
  const size_t slash = remotePattern.rfind('/');
  if (slash == std::string::npos) {
    pattern = remotePattern;
  } else {
    dir = slash == 0 ? "/" : remotePattern.substr(0, slash);
    pattern = remotePattern.substr(slash + 1);
  }
  if (pattern.empty()) pattern = "*";
  std::string remote;
  if (!WireRemote(dir, remote)) return false;
  Job job;
  job.kind = Job::Kind::ListRemote;
  job.remote = AbsoluteRemote(remote, settings);
  job.local = localDir.empty() ? "." : localDir;
  job.pattern = pattern;
  job.top = true;
  if (!MakeTopDirectory(job.local, m_lastError, m_lastErrorClass)) return false;
  return Run({std::move(job)}, settings);
}

bool Batch::PutFiles(const std::string& localPattern, const std::string& remoteDir, const Settings& settings) {
  m_direction = Direction::Upload;
  std::string dir, pattern;
  const size_t slash = localPattern.find_last_of(platform::LocalSeparators());
  if (slash == std::string::npos) {
    dir = ".";
    pattern = localPattern;
  } else {
    dir = slash == 0 ? localPattern.substr(0, 1) : localPattern.substr(0, slash);
    pattern = localPattern.substr(slash + 1);
  }
  if (pattern.empty()) pattern = "*";
  Job job;
  job.kind = Job::Kind::ListLocal;
  job.local = dir;
  std::string remote;
  if (!WireRemote(remoteDir, remote)) return false;
  job.remote = AbsoluteRemote(remote, settings);
  job.pattern = pattern;
  job.top = true;
  if (!job.remote.empty() && job.remote != "/" && !MakeRemoteDirectories(m_first, job.remote)) {
    m_lastError = "remote directory " + job.remote + " cannot be made: " + EngineReason(m_first, "no answer");
    m_lastErrorClass = EngineClass(m_first);
    return false;
  }
  return Run({std::move(job)}, settings);
}

bool Batch::Synchronize(const std::string& localDir, const std::string& remoteDir, Direction direction,
                        const Settings& settings) {
  m_direction = direction;
  m_walksRemote = direction == Direction::Download;
  Job job;
  job.kind = Job::Kind::Sync;
  job.local = localDir.empty() ? "." : localDir;
  std::string remote;
  if (!WireRemote(remoteDir, remote)) return false;
  job.remote = AbsoluteRemote(remote, settings);
  job.top = true;
  job.download = direction == Direction::Download;
  if (job.download && !MakeTopDirectory(job.local, m_lastError, m_lastErrorClass)) return false;
  return Run({std::move(job)}, settings);
}

bool Batch::Run(std::vector<Job> firstJobs, const Settings& settings) {
  m_settings = settings;
  if (m_settings.connections < 1) m_settings.connections = 1;
  if (m_settings.connections > kMaxConnections) m_settings.connections = kMaxConnections;
  Shared shared;
  shared.threaded = m_settings.connections > 1;
  shared.listening = m_listener && m_listener->Listening();
  for (const Job& job : firstJobs) shared.jobs.Push(EncodeJob(job));
  // A logon anew starts in the home directory.
  m_firstDirectory.clear();
  if (m_settings.retries > 0 && m_reopener && m_first.SendCommand("PWD"))
    m_firstDirectory = ReadQuotedName(m_first.LastReply()).name;

  // Progress from every connection goes through the batch.
  auto progressOf = [this, &shared](const std::string& file, long long done, long long total) {
    if (!shared.threaded) {
      if (m_listener) m_listener->Progress(file, done, total);
      // A cancel raised meanwhile (by the listener, say) ends this file too.
      if (m_cancel.load()) m_first.RequestCancel();
      return;
    }
    std::lock_guard<platform::Mutex> guard(shared.lock);
    Shared::Note note;
    note.isFile = false;
    note.file = file;
    note.done = done;
    note.total = total;
    shared.notes.push_back(std::move(note));
    shared.changed.NotifyAll();
  };
  platform::ProgressHandler lentHandler = m_first.Watch().progress;
  const bool lentListening = m_first.Watch().Listening();
  const bool lentTypeEvery = m_first.TypeEveryTransfer();
  m_first.SetTypeEveryTransfer(false);
  m_first.Watch().progress = progressOf;
  m_first.Watch().SetListening(shared.listening);
  shared.clients.push_back(&m_first);

  if (!shared.threaded) {
    m_connectionsUsed = 1;
    Work(m_first, shared);
  } else {
    const int extra = m_settings.connections - 1;
    std::vector<Session> sessions(static_cast<size_t>(extra));
    std::vector<std::unique_ptr<platform::Thread>> threads;
    shared.workersRunning = 0;
    auto finished = [&shared] {
      std::lock_guard<platform::Mutex> guard(shared.lock);
      --shared.workersRunning;
      shared.changed.NotifyAll();
    };
    auto start = [&](std::function<void()> body) {
      {
        std::lock_guard<platform::Mutex> guard(shared.lock);
        ++shared.workersRunning;
      }
      try {
        threads.push_back(std::make_unique<platform::Thread>([body, finished] {
          body();
          finished();
        }));
      } catch (...) {
        finished();
      }
    };
    m_connectionsUsed = 1;
    start([this, &shared] { Work(m_first, shared); });
    for (int i = 0; i < extra; ++i) {
      Session* session = &sessions[static_cast<size_t>(i)];
      start([this, &shared, session, progressOf] {
        std::string why;
        if (!m_opener) return;
        session->client = std::make_unique<FTPclient>();
        FTPclient* logging = session->client.get();
        {
          std::lock_guard<platform::Mutex> guard(shared.lock);
          // Nothing left to share out: no need for one more logon.
          if (shared.stop || Idle(shared)) return;
          shared.loggingOn.push_back(logging);
        }
        session->logonWaitMs = m_settings.logonWaitMs;
        const bool loggedOn = m_opener(*session, why) && session->client.get() == logging;
        {
          std::lock_guard<platform::Mutex> guard(shared.lock);
          shared.loggingOn.erase(std::find(shared.loggingOn.begin(), shared.loggingOn.end(), logging));
          if (!loggedOn && shared.refusedConnection.empty()) shared.refusedConnection = why;
        }
        if (!loggedOn) return;
        FTPclient& client = *session->client;
        client.SetTypeEveryTransfer(false);
        client.Watch().progress = progressOf;
        client.Watch().SetListening(shared.listening);
        {
          std::lock_guard<platform::Mutex> guard(shared.lock);
          shared.clients.push_back(&client);
          ++m_connectionsUsed;
          if (m_cancel.load()) client.RequestCancel();
        }
        Work(client, shared);
        client.LogOff();
      });
    }
    // This thread passes on what the connections report, and the cancel.
    bool cancelPassed = false;
    for (;;) {
      std::deque<Shared::Note> notes;
      bool over;
      {
        std::unique_lock<platform::Mutex> lock(shared.lock);
        if (shared.notes.empty() && shared.workersRunning > 0 && !(m_cancel.load() && !cancelPassed))
          shared.changed.Wait(lock, 50);
        if (m_cancel.load() && !cancelPassed) {
          cancelPassed = true;
          shared.stop = true;
          for (FTPclient* client : shared.clients) client->RequestCancel();
          shared.changed.NotifyAll();
        }
        // Everything done (or stopped): a logon still waiting for its
        // server would only hold the batch's end up.
        if (shared.stop || Idle(shared))
          for (FTPclient* client : shared.loggingOn) client->Abandon();
        notes.swap(shared.notes);
        over = shared.workersRunning == 0 && notes.empty();
      }
      if (over) break;
      for (const Shared::Note& note : notes) {
        if (!m_listener) continue;
        if (note.isFile)
          m_listener->FileDone(note.result);
        else
          m_listener->Progress(note.file, note.done, note.total);
      }
    }
    threads.clear();
    // Notes from the last moments, after the loop saw none.
    for (const Shared::Note& note : shared.notes)
      if (m_listener && note.isFile) m_listener->FileDone(note.result);
    shared.notes.clear();
    shared.threaded = false;
  }

  m_first.Watch().progress = lentHandler;
  m_first.Watch().SetListening(lentListening);
  m_first.SetTypeEveryTransfer(lentTypeEvery);

  // Work no connection could take (all of them lost): each file says so.
  const bool cancelled = m_cancel.load();
  Job job;
  while (PopJob(shared.jobs, job)) {
    if (cancelled) continue;
    Record(shared, {job.relative.empty() ? job.remote : job.relative, "failed",
                    "no connection was left to do it" +
                        (shared.refusedConnection.empty() ? std::string() : " (" + shared.refusedConnection + ")"),
                    0, platform::FailureClass::ConnectionLost});
  }
  // Tried already, so each says why it did not move.
  for (Shared::Retry& retry : shared.retries) {
    FileResult last = std::move(retry.last);
    last.reason += cancelled ? "; cancelled before it was tried again" : "; no connection was left to try it again";
    Record(shared, std::move(last));
  }
  shared.retries.clear();

  if (shared.jobs.Broken() && shared.topFailure.empty()) {
    shared.topFailure = "the files still to do could not be read back from the batch's temporary file";
    shared.topFailureClass = platform::FailureClass::LocalFile;
  }
  if (!shared.topFailure.empty()) {
    m_lastError = shared.topFailure;
    m_lastErrorClass = shared.topFailureClass;
  } else if (cancelled) {
    m_lastError = "cancelled";
    m_lastErrorClass = platform::FailureClass::Cancelled;
  } else if (m_failed > 0) {
    m_lastErrorClass = m_firstFailure.failure;
    m_lastError = std::to_string(m_failed) + (m_failed == 1 ? " file" : " files") + " failed; the first, " +
                  platform::LocalPathText(m_firstFailure.name) + ": " + m_firstFailure.reason;
  }
  return m_lastError.empty();
}

void Batch::Work(FTPclient& client, Shared& shared) {
  const FTPclient::TransferSafety& safety = m_settings.safety;
  // A download whose next command after the passive reply is its RETR:
  // no REST, SIZE or checksum first.
  // Not when each file's DELE must follow its closing reply.
  const bool plainDownloads = m_settings.passive != 0 && !safety.resume && !safety.verify && !safety.preserveTime &&
                              !m_settings.removeSource;
  auto plainDownload = [plainDownloads](const Job& job) {
    return plainDownloads && job.kind == Job::Kind::Transfer && job.download;
  };
  // The job this connection took on while its last file ended (counted
  // busy), done next.
  Job next;
  bool haveNext = false;
  client.AllowEarlyPassive();
  // A refusal changes nothing; a lost connection shows at the first job.
  if (m_walksRemote) client.AskUniqueFact();
  for (;;) {
    Job job;
    if (haveNext) {
      job = std::move(next);
      haveNext = false;
      std::lock_guard<platform::Mutex> guard(shared.lock);
      if (m_cancel.load()) shared.stop = true;
      if (shared.stop) {
        --shared.busy;
        shared.changed.NotifyAll();
        return;
      }
    } else {
      std::unique_lock<platform::Mutex> lock(shared.lock);
      for (;;) {
        if (m_cancel.load()) shared.stop = true;
        if (shared.stop || !shared.jobs.Empty()) break;
        const long long retryIn = NextRetryInMs(shared);
        if (retryIn == 0 || (retryIn < 0 && shared.busy == 0)) break;
        shared.changed.Wait(lock, retryIn < 0 || retryIn > 50 ? 50 : static_cast<int>(retryIn));
      }
      if (shared.stop || !TakeJob(shared, job)) {
        shared.changed.NotifyAll();
        return;
      }
      ++shared.busy;
    }
    if (plainDownload(job))
      client.SetEarlyPassiveOffer([&] {
        std::lock_guard<platform::Mutex> guard(shared.lock);
        if (haveNext || shared.stop || m_cancel.load() || !PopJob(shared.jobs, next)) return false;
        ++shared.busy;
        haveNext = true;
        return plainDownload(next);
      });
    bool fileFailed = false;
    {
      // The offer sees this frame's locals: gone with it, whatever happens.
      struct Withdraw {
        FTPclient& client;
        ~Withdraw() { client.SetEarlyPassiveOffer(nullptr); }
      } withdraw{client};
      fileFailed = !DoJob(client, job, shared);
    }
    // A connection that no longer answers logs on again if Retries allow,
    // else takes no more work; the others (if any) go on with what is left.
    // Asked only after a failure.
    const bool alive = client.IsConnected() && (!fileFailed || client.SendCommand("NOOP"));
    {
      std::lock_guard<platform::Mutex> guard(shared.lock);
      --shared.busy;
      if (!alive && haveNext) {
        shared.jobs.Push(EncodeJob(next));
        --shared.busy;
        haveNext = false;
      }
      shared.changed.NotifyAll();
    }
    if (!alive && !Reconnect(client, shared)) return;
  }
}

bool Batch::RetryLater(Shared& shared, const Job& job, FileResult last) {
  if (job.attempts >= m_settings.retries || !platform::MayPass(last.failure) || m_cancel.load()) return false;
  Job again = job;
  ++again.attempts;
  std::lock_guard<platform::Mutex> guard(shared.lock);
  shared.retries.push_back({NowMs() + m_settings.retryPauseMs, EncodeJob(again), std::move(last)});
  shared.changed.NotifyAll();
  return true;
}

bool Batch::PauseBeforeRetry(Shared& shared, bool first) {
  const long long until = NowMs() + m_settings.retryPauseMs;
  std::unique_lock<platform::Mutex> lock(shared.lock);
  for (;;) {
    if (m_cancel.load()) shared.stop = true;
    if (shared.stop) return false;
    // The caller's own connection is wanted afterwards, done or not.
    if (!first && Idle(shared)) return false;
    const long long left = until - NowMs();
    if (left <= 0) return true;
    shared.changed.Wait(lock, left > 50 ? 50 : static_cast<int>(left));
  }
}

bool Batch::Reconnect(FTPclient& client, Shared& shared) {
  if (m_settings.retries <= 0 || !m_reopener) return false;
  const bool first = &client == &m_first;
  // The broken session goes at once: a server restarting needs its port.
  client.LogOff();
  for (int attempt = 0; attempt < m_settings.retries; ++attempt) {
    if (!PauseBeforeRetry(shared, first)) return false;
    client.ClearFailure();
    // A further connection's logon is let go once it is no longer needed,
    // as at the start.
    if (!first) {
      std::lock_guard<platform::Mutex> guard(shared.lock);
      shared.loggingOn.push_back(&client);
    }
    BoundLogon(client, m_settings.logonWaitMs);
    bool on = m_reopener(client, first);
    EndLogonBound(client);
    if (!first) {
      std::lock_guard<platform::Mutex> guard(shared.lock);
      shared.loggingOn.erase(std::find(shared.loggingOn.begin(), shared.loggingOn.end(), &client));
    }
    if (on && first && !m_firstDirectory.empty()) on = client.Exchange("CWD " + m_firstDirectory);
    if (on) {
      client.AllowEarlyPassive();
      return true;
    }
    const platform::FailureClass kind = client.FailureKind();
    client.LogOff();
    // A server still restarting refuses the connection: that may pass.
    if (!platform::MayPass(kind)) return false;
  }
  return false;
}

bool Batch::DoJob(FTPclient& client, Job& job, Shared& shared) {
  const int passive = m_settings.passive;
  auto topFailed = [&](const std::string& why, platform::FailureClass kind) {
    std::lock_guard<platform::Mutex> guard(shared.lock);
    if (shared.topFailure.empty()) {
      shared.topFailure = why;
      shared.topFailureClass = kind;
    }
  };
  auto failed = [&](const std::string& name, const std::string& why, platform::FailureClass kind) {
    Record(shared, {name, "failed", why, 0, kind});
  };
  auto engineClass = [&client] { return EngineClass(client); };
  auto skipped = [&](const std::string& name, const std::string& why) { Record(shared, {name, "skipped", why, 0}); };
  // The entry the caller named (no wildcards) moved nothing: the call
  // fails, saying why, as it would for a name that is not there.
  const bool naming = job.top && !job.pattern.empty() && !HasWildcards(job.pattern);
  auto skippedNamed = [&](const std::string& name, bool named, const std::string& why) {
    skipped(name, why);
    if (named) topFailed(name + " skipped: " + why, platform::FailureClass::Argument);
  };

  // LIST of a file lists that file, of a missing path often nothing (226):
  // either would pass for a directory. False when the top one is none.
  auto topIsDirectory = [&] {
    if (job.remote.empty()) return true;
    bool isDirectory = false;
    if (!client.IsRemoteDirectory(job.remote, isDirectory)) {
      topFailed("cannot tell whether " + job.remote + " is a directory: " + EngineReason(client, "no answer"),
                engineClass());
      return false;
    }
    if (!isDirectory)
      topFailed("remote directory " + job.remote + " is no directory (or is not there)",
                platform::FailureClass::ServerPermanent);
    return isDirectory;
  };
  // This job's local directory's entries, each to take as it is read; false
  // when it could not be read (said already).
  auto eachLocal = [&](const std::function<void(const platform::LocalEntry&)>& take) {
    std::string why;
    if (platform::ForEachLocalEntry(job.local, take, why)) return true;
    if (job.top)
      topFailed(why, platform::FailureClass::LocalFile);
    else
      failed(job.relative, why, platform::FailureClass::LocalFile);
    return false;
  };
  // A remote directory's entries; false when it could not be listed (said
  // already) or lists like a directory above it (a loop of links).
  // This directory's unique id where the server gives it (0 otherwise).
  unsigned long long selfId = job.enteredAs;
  auto listRemote = [&](listing::Spooled& entries, unsigned long long& fingerprint) {
    if (!client.ListEntries(job.remote, passive, entries)) {
      const std::string why = EngineReason(client, "the listing failed");
      const std::string name = job.relative.empty() ? job.remote : job.relative;
      if (RetryLater(shared, job, {name.empty() ? "." : name, "failed", why, 0, engineClass()})) return false;
      if (job.top)
        topFailed("remote directory " + (job.remote.empty() ? std::string(".") : job.remote) +
                  " cannot be listed: " + why,
                  engineClass());
      else
        failed(job.relative, why, engineClass());
      return false;
    }
    // MLSD refuses what is no directory; LIST does not (--delete would
    // then empty ours).
    if (job.top && !client.ListsByMlsd() && !topIsDirectory()) return false;
    fingerprint = entries.Fingerprint();
    if (!entries.SelfUnique().empty()) {
      selfId = UniqueId(entries.SelfUnique());
    } else if (job.top && job.download && m_walksRemote && client.ListsByMlsd()) {
      // Without a cdir line (pyftpdlib): a link back to the top is told
      // at its first turn only by the top's own id.
      std::string unique;
      if (client.RemoteUnique(job.remote.empty() ? "." : job.remote, unique)) selfId = UniqueId(unique);
    }
    // Without the server's ids a listing cannot tell a loop of links from
    // levels that list alike (a/a/a with equal times): only a long run of
    // repeats counts as a loop, and cutting it fails the call. Uploads
    // walk the local tree; the remote listings steer nothing there.
    if (job.download && job.enteredAs == 0 && RepeatsAbove(job.ancestors, fingerprint)) {
      failed(job.relative,
             "lists like the directories above it " + std::to_string(kLoopTurns) +
                 " times over: taken for a loop of links, not walked",
             platform::FailureClass::Other);
      return false;
    }
    return true;
  };
  // A directory entry whose unique id is that of this directory or one
  // above it: a link back up, skipped (said).
  auto linksBack = [&](const RemoteEntry& entry, const std::string& relative) {
    if (entry.unique.empty()) return false;
    const unsigned long long id = UniqueId(entry.unique);
    if (id != selfId && std::find(job.entered.begin(), job.entered.end(), id) == job.entered.end()) return false;
    skipped(relative, "a link back to a directory above it (the server gives both one unique id): not walked");
    return true;
  };
  auto below = [&](const std::string& name, unsigned long long fingerprint, unsigned long long id = 0) {
    Job child;
    child.remote = job.remote;
    child.local = job.local;
    child.relative = RelativeJoin(job.relative, name);
    child.download = job.download;
    child.depth = job.depth + 1;
    child.ancestors = job.ancestors;
    child.ancestors.push_back(fingerprint);
    child.entered = job.entered;
    child.entered.push_back(selfId);
    child.enteredAs = id;
    return child;
  };
  // A file to move (Transfer) or to hold against its checksum first (Compare).
  auto fileJob = [](Job::Kind kind, const std::string& remote, const std::string& local, const std::string& relative,
                    bool download, long long size, long long time) {
    Job next;
    next.kind = kind;
    next.remote = remote;
    next.local = local;
    next.relative = relative;
    next.download = download;
    next.size = size;
    next.time = time;
    return next;
  };
  auto queue = [&](Job::Kind kind, const std::string& remote, const std::string& local, const std::string& relative,
                   bool download, long long size, long long time) {
    Push(shared, fileJob(kind, remote, local, relative, download, size, time));
  };
  auto transfer = [&](const std::string& remote, const std::string& local, const std::string& relative,
                      bool download, long long size, long long time) {
    queue(Job::Kind::Transfer, remote, local, relative, download, size, time);
  };
  // Size and time agree: with Verify the server's checksum has the last word.
  const bool byChecksum = m_settings.safety.verify && m_settings.criteria != kMissingOnly;
  auto compare = [&](const std::string& remote, const std::string& local, const std::string& relative,
                     bool download, long long size, long long time) {
    queue(Job::Kind::Compare, remote, local, relative, download, size, time);
  };
  // A directory one level down, to walk as kind.
  auto descend = [&](Job::Kind kind, const std::string& name, unsigned long long fingerprint, const std::string& remote,
                     const std::string& local, unsigned long long id = 0) {
    Job child = below(name, fingerprint, id);
    child.kind = kind;
    child.remote = remote;
    child.local = local;
    return child;
  };
  // True (and said) when a directory below this one is past the depth
  // limit: the tree is cut, so the call fails.
  auto tooDeep = [&](const std::string& relative) {
    if (job.depth + 1 < kMaxDepth) return false;
    failed(relative, "deeper than " + std::to_string(kMaxDepth) + " levels: not walked", platform::FailureClass::Other);
    return true;
  };
  // A remote entry that is neither a file nor a directory: a link is
  // looked at on its own (what it names decides), anything else skipped.
  auto other = [&](const RemoteEntry& entry, const std::string& remote, const std::string& local,
                   const std::string& relative, bool named, bool synchronized) {
    if (entry.type != "link") {
      skippedNamed(relative, named, "a listing line not understood");
      return;
    }
    Job link = fileJob(Job::Kind::Link, remote, local, relative, true, -1, -1);
    link.named = named;
    link.synchronized = synchronized;
    Push(shared, std::move(link));
  };
  // The local name a listed entry is written as (a file or directory; any
  // other is named as listed); false (said) when it cannot be one here.
  auto localNameOf = [&](const RemoteEntry& entry, std::string& name) {
    const std::string relative = RelativeJoin(job.relative, entry.name);
    if (!IsPlainName(entry.name)) {
      failed(relative, "the server listed a name that is no plain file name: refused", platform::FailureClass::Protocol);
      return false;
    }
    name = entry.name;
    // A link may become a file here too.
    if ((entry.type != "file" && entry.type != "dir" && entry.type != "link") ||
        platform::LocalNameOf(entry.name, name))
      return true;
    failed(relative, "the server listed a name this system's files cannot hold as itself: refused",
           platform::FailureClass::LocalFile);
    return false;
  };
  // The name a local file is sent by; false (said) when it cannot be sent
  // as itself.
  auto wireNameOf = [&](const std::string& name, const std::string& relative, std::string& wire) {
    if (platform::WireNameOf(name, [&client] { return TakesUtf8(client); }, wire)) return true;
    failed(relative,
           "the name cannot be sent as itself: the server announces no UTF8 and the system's code page lacks a "
           "character of it (or it holds a lone surrogate): nothing sent",
           platform::FailureClass::LocalFile);
    return false;
  };

  switch (job.kind) {
    case Job::Kind::Transfer: {
      // A single GetFile writes through a link; a batch would so reach
      // outside its directory (a link planted in a mirror), and replacing
      // the link would lose it when the download fails: refused, looked at
      // just before the file.
      if (job.download && platform::IsLocalLink(job.local)) {
        failed(job.relative, "the local name is a symbolic link: a batch does not write through one",
               platform::FailureClass::LocalFile);
        return true;
      }
      const FTPclient::TransferSafety& safety = m_settings.safety;
      const bool safe = safety.resume || safety.verify || safety.preserveTime;
      client.TraceUpload({});
      const int moved = !safe         ? client.TransferFile(job.remote, job.local, passive, job.download ? 1 : 0)
                        : job.download ? client.SafeDownload(job.remote, job.local, passive, safety)
                                       : client.SafeUpload(job.local, job.remote, passive, safety);
      if (!moved) {
        FileResult last{job.relative, "failed", EngineReason(client, "the transfer failed"), 0, engineClass()};
        // With Resume the part is what the next try continues from.
        if (!job.download && !safety.resume) last.reason += RemovePartialUpload(client, job.remote);
        if (!RetryLater(shared, job, last)) Record(shared, std::move(last));
        return false;
      }
      long long bytes = job.size;
      if (job.download) {
        if (job.time >= 0) platform::SetLocalFileTime(job.local, job.time);
        platform::LocalEntry entry;
        if (bytes < 0 && platform::LocalEntryOf(job.local, entry)) bytes = entry.size;
      }
      if (m_settings.removeSource) return RemoveSource(client, job, bytes, shared);
      Record(shared, {job.relative, "done", "", bytes < 0 ? 0 : bytes});
      return true;
    }

    case Job::Kind::Compare: {
      FTPclient::Likeness likeness = FTPclient::Likeness::Unknown;
      if (!client.CompareChecksum(job.remote, job.local, likeness)) {
        FileResult last{job.relative, "failed", EngineReason(client, "the checksum could not be compared"), 0,
                        engineClass()};
        if (!RetryLater(shared, job, last)) Record(shared, std::move(last));
        return false;
      }
      // Unknown (no checksum on this server): size and time decided.
      if (likeness == FTPclient::Likeness::Different)
        transfer(job.remote, job.local, job.relative, job.download, job.size, job.time);
      return true;
    }

    case Job::Kind::Link: {
      // The server follows the link for SIZE and RETR; a directory
      // refuses SIZE (proftpd: "not a regular file"), and is then told
      // apart from a broken link by changing into it (and back).
      long long size = -1;
      if (!client.RemoteSize(job.remote, size)) {
        if (!client.IsConnected()) {
          failed(job.relative, EngineReason(client, "the link could not be looked at"), engineClass());
          return false;
        }
        size = -1;
        if (ChangesInto(client, job.remote)) {
          const std::string why = "a symbolic link to a directory (not followed)";
          skippedNamed(job.relative, job.named, why);
          return true;
        }
        client.ClearFailure();
      }
      long long time = -1;
      if (job.synchronized) {
        std::string stamp;
        if (!client.RemoteTime(job.remote, stamp) || !ParseListingTime(stamp, time)) time = -1;
        client.ClearFailure();
        platform::LocalEntry mine;
        if (platform::LocalEntryOf(job.local, mine)) {
          if (mine.kind != platform::LocalEntry::Kind::File) {
            failed(job.relative, "a local entry that is no file is in the way", platform::FailureClass::LocalFile);
            return true;
          }
          if (!Differs(size, time, mine.size, mine.modified, 1, m_settings.criteria)) {
            if (byChecksum) compare(job.remote, job.local, job.relative, true, size, time);
            return true;
          }
        }
      }
      Job file = job;
      file.kind = Job::Kind::Transfer;
      file.size = size;
      file.time = time;
      return DoJob(client, file, shared);
    }

    case Job::Kind::ListRemote: {
      listing::Spooled entries;
      unsigned long long fingerprint = 0;
      if (!listRemote(entries, fingerprint)) return true;
      bool matched = false;
      ForEachEntry(entries, [&](const RemoteEntry& entry) {
        if (!job.pattern.empty() && !Matches(job.pattern, LocalName(entry.name))) return;
        matched = true;
        std::string name;
        if (!localNameOf(entry, name)) return;
        const std::string relative = RelativeJoin(job.relative, name);
        const std::string remote = RemoteJoin(job.remote, entry.name);
        const std::string local = LocalJoin(job.local, name);
        if (entry.type == "file") {
          transfer(remote, local, relative, true, entry.size, -1);
        } else if (entry.type == "dir") {
          if (!m_settings.recursive) {
            skippedNamed(relative, naming, "a directory (not recursive)");
          } else if (!tooDeep(relative) && !linksBack(entry, relative)) {
            std::string why;
            if (platform::IsLocalLink(local)) {
              failed(relative, "a local symbolic link is in the way: a batch does not write through one",
                     platform::FailureClass::LocalFile);
              return;
            }
            if (!platform::MakeLocalDirectories(local, why)) {
              failed(relative, why, platform::FailureClass::LocalFile);
              return;
            }
            Push(shared, descend(Job::Kind::ListRemote, name, fingerprint, remote, local, UniqueId(entry.unique)));
          }
        } else {
          other(entry, remote, local, relative, naming, false);
        }
      });
      if (job.top && !matched && !HasWildcards(job.pattern))
        topFailed("no file or directory " + platform::LocalPathText(job.pattern) + " in " +
                      (job.remote.empty() ? "." : job.remote),
                  platform::FailureClass::ServerPermanent);
      return true;
    }

    case Job::Kind::ListLocal: {
      bool matched = false;
      const bool read = eachLocal([&](const platform::LocalEntry& entry) {
        if (!job.pattern.empty() && !Matches(job.pattern, entry.name)) return;
        matched = true;
        const std::string relative = RelativeJoin(job.relative, entry.name);
        std::string wireName;
        if (!wireNameOf(entry.name, relative, wireName)) return;
        const std::string remote = RemoteJoin(job.remote, wireName);
        const std::string local = LocalJoin(job.local, entry.name);
        if (wireName.find_first_of("\r\n") != std::string::npos) {
          failed(relative, "the name holds a line break", platform::FailureClass::Argument);
          return;
        }
        switch (entry.kind) {
          case platform::LocalEntry::Kind::File:
            transfer(remote, local, relative, false, entry.size, entry.modified);
            break;
          case platform::LocalEntry::Kind::Directory:
            if (!m_settings.recursive) {
              skippedNamed(relative, naming, "a directory (not recursive)");
            } else if (!tooDeep(relative)) {
              if (!MakeRemoteDirectories(client, remote)) {
                failed(relative, EngineReason(client, "the directory could not be made"), engineClass());
                client.ClearFailure();
                break;
              }
              Push(shared, descend(Job::Kind::ListLocal, entry.name, 0, remote, local));
            }
            break;
          case platform::LocalEntry::Kind::Link:
            skippedNamed(relative, naming, "a symbolic link to a directory (not followed)");
            break;
          case platform::LocalEntry::Kind::Other:
            skippedNamed(relative, naming, "not a regular file");
            break;
        }
      });
      if (!read) return true;
      if (job.top && !matched && !HasWildcards(job.pattern))
        topFailed("no local file or directory " + platform::LocalPathText(LocalJoin(job.local, job.pattern)),
                  platform::FailureClass::LocalFile);
      return true;
    }

    case Job::Kind::Sync: {
      // Both sides as records, looked up a stretch of names at a time.
      Side mineByName, theirsByName;
      // A line not understood (kept whole as the name, with no type or
      // time) may hide any name: then nothing here is deleted.
      bool unread = false;
      unsigned long long fingerprint = 0;
      {
        listing::Spooled listed;
        if (!job.remoteMissing) {
          if (job.top && !job.download) {
            // The target may not be there yet: LIST refuses a missing
            // directory, or (vsftpd) lists it as empty; MLSD always refuses.
            const bool listedIt = client.ListEntries(job.remote, passive, listed);
            if (!listedIt || (listed.Count() == 0 && !client.ListsByMlsd())) {
              if (!job.remote.empty() && job.remote != "/" && !MakeRemoteDirectories(client, job.remote)) {
                topFailed("remote directory " + job.remote + " cannot be made: " + EngineReason(client, "no answer"),
                          engineClass());
                return true;
              }
              client.ClearFailure();
            }
            if (listedIt)
              fingerprint = listed.Fingerprint();
            else
              job.remoteMissing = true;
          } else if (!listRemote(listed, fingerprint)) {
            return true;
          }
        }
        ForEachEntry(listed, [&](const RemoteEntry& entry) {
          unread = unread || (entry.type == "?" && entry.time < 0);
          AddRemote(theirsByName, MatchKey(LocalName(entry.name)), entry);
        });
      }
      // Both sides are matched by local name.
      if (!eachLocal([&](const platform::LocalEntry& entry) { AddLocal(mineByName, MatchKey(entry.name), entry); }))
        return true;
      const bool lookUpTheirs = !job.download || m_settings.deleteExtra;
      const std::string lost = "the entries of this directory could not be read back from the batch's temporary file";
      auto unreadable = [&] {
        if (job.top)
          topFailed(lost, platform::FailureClass::LocalFile);
        else
          failed(job.relative, lost, platform::FailureClass::LocalFile);
      };
      std::string why, record;

      // Over the bound, each pass takes the names of one stretch of hashes
      // on both sides; a smaller directory takes one pass over all.
      HashRange range;
      for (;;) {
        range.open = true;
        if (!mineByName.Index(range, m_settings.syncBound) ||
            (lookUpTheirs && !theirsByName.Index(range, m_settings.syncBound))) {
          unreadable();
          return true;
        }
        mineByName.Narrow(range);
        {
          std::lock_guard<platform::Mutex> guard(shared.lock);
          m_largestSyncIndex = std::max({m_largestSyncIndex, mineByName.Largest(), theirsByName.Largest()});
        }
        bool whole = true;
        if (job.download) {
          whole = theirsByName.ForEach(range, [&](const std::string& stored) {
            const RemoteEntry entry = DecodeRemote(stored);
            std::string name;
            if (!localNameOf(entry, name)) return;
            const std::string relative = RelativeJoin(job.relative, name);
            const std::string remote = RemoteJoin(job.remote, entry.name);
            const std::string local = LocalJoin(job.local, name);
            std::optional<platform::LocalEntry> mine;
            switch (mineByName.Find(MatchKey(name), record)) {
              case Side::Lookup::Found: mine = DecodeLocal(record); break;
              case Side::Lookup::Absent: break;
              case Side::Lookup::Unreadable:
                failed(relative, lost, platform::FailureClass::LocalFile);
                return;
            }
            if (entry.type == "file") {
              if (mine && mine->kind != platform::LocalEntry::Kind::File) {
                failed(relative, "a local entry that is no file is in the way", platform::FailureClass::LocalFile);
              } else if (!mine || Differs(entry.size, entry.time, mine->size, mine->modified, entry.precision,
                                          m_settings.criteria)) {
                transfer(remote, local, relative, true, entry.size, entry.time);
              } else if (byChecksum) {
                compare(remote, local, relative, true, entry.size, entry.time);
              }
            } else if (entry.type == "dir") {
              if (mine && mine->kind != platform::LocalEntry::Kind::Directory) {
                failed(relative, "a local entry that is no directory is in the way", platform::FailureClass::LocalFile);
                return;
              }
              if (tooDeep(relative) || linksBack(entry, relative)) return;
              if (!mine && !platform::MakeLocalDirectories(local, why)) {
                failed(relative, why, platform::FailureClass::LocalFile);
                return;
              }
              Push(shared, descend(Job::Kind::Sync, name, fingerprint, remote, local, UniqueId(entry.unique)));
            } else {
              other(entry, remote, local, relative, false, true);
            }
          });
          if (whole && m_settings.deleteExtra) {
            whole = mineByName.ForEach(range, [&](const std::string& stored) {
              const platform::LocalEntry entry = DecodeLocal(stored);
              const std::string relative = RelativeJoin(job.relative, entry.name);
              const Side::Lookup theirs = theirsByName.Find(MatchKey(entry.name), record);
              if (theirs == Side::Lookup::Found) return;
              if (theirs == Side::Lookup::Unreadable) {
                failed(relative, "not deleted: " + lost, platform::FailureClass::LocalFile);
                return;
              }
              if (unread) {
                skipped(relative, "not deleted: the server's listing here has lines not understood");
                return;
              }
              Job gone;
              gone.kind = Job::Kind::DeleteLocal;
              gone.local = LocalJoin(job.local, entry.name);
              gone.relative = relative;
              gone.isDirectory = entry.kind == platform::LocalEntry::Kind::Directory;
              Push(shared, gone);
            });
          }
        } else {
          whole = mineByName.ForEach(range, [&](const std::string& stored) {
            const platform::LocalEntry entry = DecodeLocal(stored);
            const std::string relative = RelativeJoin(job.relative, entry.name);
            std::optional<RemoteEntry> theirs;
            switch (theirsByName.Find(MatchKey(entry.name), record)) {
              case Side::Lookup::Found: theirs = DecodeRemote(record); break;
              case Side::Lookup::Absent: break;
              case Side::Lookup::Unreadable:
                failed(relative, lost, platform::FailureClass::LocalFile);
                return;
            }
            // A file the server has already is sent by the name it lists.
            std::string wireName;
            if (theirs)
              wireName = theirs->name;
            else if (!wireNameOf(entry.name, relative, wireName))
              return;
            if (wireName.find_first_of("\r\n") != std::string::npos) {
              failed(relative, "the name holds a line break", platform::FailureClass::Argument);
              return;
            }
            const std::string remote = RemoteJoin(job.remote, wireName);
            const std::string local = LocalJoin(job.local, entry.name);
            if (entry.kind == platform::LocalEntry::Kind::File) {
              if (theirs && theirs->type == "dir") {
                failed(relative, "a remote directory is in the way", platform::FailureClass::ServerPermanent);
              } else if (!theirs || Differs(entry.size, entry.modified, theirs->size, theirs->time, theirs->precision,
                                            m_settings.criteria)) {
                transfer(remote, local, relative, false, entry.size, -1);
              } else if (byChecksum) {
                compare(remote, local, relative, false, entry.size, -1);
              }
            } else if (entry.kind == platform::LocalEntry::Kind::Directory) {
              if (theirs && theirs->type != "dir") {
                failed(relative, "a remote entry that is no directory is in the way", platform::FailureClass::ServerPermanent);
                return;
              }
              if (tooDeep(relative)) return;
              Job child = descend(Job::Kind::Sync, entry.name, fingerprint, remote, local);
              if (!theirs) {
                // A LIST without hidden names (proftpd) may not show it:
                // there already is no failure, but then it is listed.
                bool made = false;
                if (!MakeRemoteDirectories(client, remote, &made)) {
                  failed(relative, EngineReason(client, "the directory could not be made"), engineClass());
                  client.ClearFailure();
                  return;
                }
                child.remoteMissing = made;
              }
              Push(shared, child);
            } else if (entry.kind == platform::LocalEntry::Kind::Link) {
              skipped(relative, "a symbolic link to a directory (not followed)");
            } else {
              skipped(relative, "not a regular file");
            }
          });
          if (whole && m_settings.deleteExtra) {
            whole = theirsByName.ForEach(range, [&](const std::string& stored) {
              const RemoteEntry entry = DecodeRemote(stored);
              const std::string name = LocalName(entry.name);
              const std::string relative = RelativeJoin(job.relative, name);
              const Side::Lookup mine = mineByName.Find(MatchKey(name), record);
              if (mine == Side::Lookup::Found) return;
              if (mine == Side::Lookup::Unreadable) {
                failed(relative, "not deleted: " + lost, platform::FailureClass::LocalFile);
                return;
              }
              if (!IsPlainName(entry.name)) {
                skipped(relative, "no plain file name: not deleted");
                return;
              }
              if (entry.type != "file" && entry.type != "dir" && entry.type != "link") return;
              Job gone;
              gone.kind = Job::Kind::DeleteRemote;
              gone.remote = RemoteJoin(job.remote, entry.name);
              gone.relative = relative;
              gone.isDirectory = entry.type == "dir";
              gone.depth = job.depth + 1;
              Push(shared, gone);
            });
          }
        }
        if (!whole) {
          unreadable();
          return true;
        }
        if (range.open) break;
        range.lo = range.hi;
      }
      return true;
    }

    case Job::Kind::DeleteRemote: {
      if (job.isDirectory) {
        listing::Spooled entries;
        unsigned long long fingerprint = 0;
        if (job.depth >= kMaxDepth) {
          skipped(job.relative, "deeper than " + std::to_string(kMaxDepth) + " levels: not deleted");
          return true;
        }
        // Servers that follow links list a link to a directory as the
        // directory; walking it would empty what it names, outside the
        // target. A link goes with DELE, a directory refuses it: only then walk.
        if (client.SendCommand("DELE " + job.remote)) {
          Record(shared, {job.relative, "deleted", "", 0});
          return true;
        }
        if (client.ReplyDigit() != 5) {
          failed(job.relative, EngineReason(client, "DELE failed"), engineClass());
          return true;
        }
        client.ClearFailure();
        if (!listRemote(entries, fingerprint)) return true;
        // Depth first, on this connection: the directory goes last.
        ForEachEntry(entries, [&](const RemoteEntry& entry) {
          if (!IsPlainName(entry.name)) return;
          Job inner = below(entry.name, fingerprint);
          inner.kind = Job::Kind::DeleteRemote;
          inner.remote = RemoteJoin(job.remote, entry.name);
          inner.isDirectory = entry.type == "dir";
          DoJob(client, inner, shared);
        });
        if (client.SendCommand("RMD " + job.remote))
          Record(shared, {job.relative, "deleted", "", 0});
        else
          failed(job.relative, EngineReason(client, "RMD failed"), engineClass());
        return true;
      }
      if (client.SendCommand("DELE " + job.remote))
        Record(shared, {job.relative, "deleted", "", 0});
      else
        failed(job.relative, "the server answered DELE: " + client.LastReply(), engineClass());
      return true;
    }

    case Job::Kind::DeleteLocal: {
      if (job.isDirectory) {
        // Read whole before anything in it goes (removing while reading may
        // pass entries over), into a small spool: a directory of any size,
        // and a deep tree holds a few KiB a level.
        Spool entries(std::min(kDeleteMemory, Spool::DefaultMemory()));
        std::string why;
        if (job.depth >= kMaxDepth ||
            !platform::ForEachLocalEntry(job.local, [&](const platform::LocalEntry& entry) {
              const bool isDirectory = entry.kind == platform::LocalEntry::Kind::Directory;
              entries.Push(RecordWriter().Number(isDirectory ? 1 : 0).Text(entry.name).Record());
            }, why)) {
          failed(job.relative, why.empty() ? "too deep to delete" : why, platform::FailureClass::LocalFile);
          return true;
        }
        std::string record;
        while (entries.Pop(record)) {
          RecordReader fields(record);
          long long isDirectory = 0;
          Job inner;
          if (!fields.Number(isDirectory) || !fields.Text(inner.relative)) break;
          inner.kind = Job::Kind::DeleteLocal;
          inner.local = LocalJoin(job.local, inner.relative);
          inner.relative = RelativeJoin(job.relative, inner.relative);
          inner.isDirectory = isDirectory != 0;
          inner.depth = job.depth + 1;
          DoJob(client, inner, shared);
        }
        if (!entries.Empty()) {
          // What could not be read back is still there: so is the directory.
          failed(job.relative, "not all of local directory " + platform::LocalPathText(job.local) +
                                   " could be read back from the batch's temporary file",
                 platform::FailureClass::LocalFile);
          return true;
        }
        if (platform::RemoveLocalDirectory(job.local))
          Record(shared, {job.relative, "deleted", "", 0});
        else
          failed(job.relative, "local directory " + platform::LocalPathText(job.local) + " cannot be removed",
               platform::FailureClass::LocalFile);
        return true;
      }
      // A link goes itself, never what it points to.
      if (platform::RemoveFile(job.local) || platform::RemoveLocalDirectory(job.local))
        Record(shared, {job.relative, "deleted", "", 0});
      else
        failed(job.relative, LocalFileFailure("local file ", job.local, " cannot be removed"), platform::FailureClass::LocalFile);
      return true;
    }
  }
  return true;
}

}  // namespace batch
