// FTPclient's transfers that lose nothing: a download that resumes only
// what it can prove is the same file, checksums compared after a transfer,
// modification times carried over.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "engine/DataTransfer.h"
#include "engine/Digest.h"
#include "engine/FTPclient.h"
#include "engine/Listing.h"
#include "platform/files/LocalFile.h"
#include "platform/text/Text.h"
#include "platform/base/Ascii.h"

using platform::FailureClass;

namespace {

constexpr size_t kChunk = 64 * 1024;

// The kinds we can compute, strongest first, with the X command of each.
struct Algorithm {
  Digest::Kind kind;
  const char* hashName;  // as HASH and FEAT name it
  const char* command;   // the older single command
  size_t hexLength;
};
constexpr Algorithm kAlgorithms[] = {
    {Digest::Kind::Sha256, "SHA-256", "XSHA256", 64},
    {Digest::Kind::Sha1, "SHA-1", "XSHA1", 40},
    {Digest::Kind::Md5, "MD5", "XMD5", 32},
    {Digest::Kind::Crc32, "CRC32", "XCRC", 8},
};

bool Announced(const FTPclient::Features& f, const Algorithm& a) {
  switch (a.kind) {
    case Digest::Kind::Sha256: return f.xsha256;
    case Digest::Kind::Sha1: return f.xsha1;
    case Digest::Kind::Md5: return f.xmd5;
    case Digest::Kind::Crc32: return f.xcrc;
  }
  return false;
}

bool InHashList(const std::string& list, const char* name) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, name) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The first word after the code that is a value of that many hex digits,
// lower-cased; "" when there is none. Servers put it in different places
// ("213 SHA-256 0-9 <hex> name", "250 <hex>", "213 <hex> name"); the
// words before it (an algorithm, a range) are never all hex digits.
std::string HexIn(const std::string& reply, size_t length) {
  size_t i = 4;
  while (i < reply.size()) {
    while (i < reply.size() && reply[i] == ' ') ++i;
    size_t end = i;
    while (end < reply.size() && reply[end] != ' ') ++end;
    std::string word = reply.substr(i, end - i);
    bool hex = word.size() == length;
    for (char& c : word) {
      c = platform::AsciiLower(c);
      hex = hex && platform::HexDigit(c) >= 0;
    }
    if (hex) return word;
    i = end;
  }
  return "";
}

bool NotImplementedCode(const std::string& reply) {
  const long code = std::strtol(reply.c_str(), nullptr, 10);
  return code == 500 || code == 502 || code == 504;
}

// The stamp YYYY-MM-DDThh:mm:ssZ of seconds since 1970 (civil from days,
// after H. Hinnant).
std::string StampOfUnixSeconds(long long seconds) {
  long long days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y, m, d, rest / 3600, rest / 60 % 60,
                rest % 60);
  return text;
}

// The digest of bytes [0, length) of a local file (all when length < 0).
bool LocalDigest(const std::string& path, Digest::Kind kind, long long length, std::string& hex) {
  platform::LocalFile file;
  if (!file.OpenRead(path)) return false;
  std::unique_ptr<Digest> digest = Digest::Create(kind);
  std::string buffer(kChunk, '\0');
  long long left = length;
  try {
    for (;;) {
      size_t want = buffer.size();
      if (length >= 0 && static_cast<long long>(want) > left) want = static_cast<size_t>(left);
      if (want == 0) break;
      const size_t n = file.Read(buffer.data(), want);
      if (n == 0) break;
      digest->Update(buffer.data(), n);
      left -= static_cast<long long>(n);
    }
  } catch (const std::exception&) {
    return false;
  }
  if (length >= 0 && left != 0) return false;
  hex = digest->HexValue();
  return true;
}

long long LocalSize(const std::string& path) {
  platform::LocalFile file;
  return file.OpenRead(path) ? file.Size() : -1;
}

// What was recorded of the remote file when a part was begun.
struct PartFacts {
  std::string remote;
  long long size = -1;
  std::string time;
};

std::string InfoPath(const std::string& part) { return part + ".info"; }

bool ReadFacts(const std::string& part, PartFacts& facts) {
  platform::LocalFile file;
  if (!file.OpenRead(InfoPath(part))) return false;
  std::string text(4096, '\0');
  size_t n = 0;
  try {
    n = file.Read(text.data(), text.size());
  } catch (const std::exception&) {
    return false;
  }
  text.resize(n);
  // "remote\nsize\ntime\n"
  const size_t a = text.find('\n');
  const size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  const size_t c = b == std::string::npos ? b : text.find('\n', b + 1);
  if (c == std::string::npos) return false;
  facts.remote = text.substr(0, a);
  char* end = nullptr;
  const std::string size = text.substr(a + 1, b - a - 1);
  facts.size = std::strtoll(size.c_str(), &end, 10);
  if (size.empty() || *end != '\0') return false;
  facts.time = text.substr(b + 1, c - b - 1);
  return true;
}

bool WriteFacts(const std::string& part, const PartFacts& facts) {
  platform::LocalFile file;
  if (!file.OpenPart(InfoPath(part), false)) return false;
  const std::string text = facts.remote + "\n" + std::to_string(facts.size) + "\n" + facts.time + "\n";
  try {
    file.WriteAll(text.data(), text.size());
    file.Sync();
  } catch (const std::exception&) {
    return false;
  }
  return file.Close();
}

void RemovePart(const std::string& part) {
  platform::RemoveFile(part);
  platform::RemoveFile(InfoPath(part));
}

// Seconds since 1970 of a stamp YYYY-MM-DDThh:mm:ssZ; false when it is none.
bool UnixSeconds(const std::string& stamp, long long& seconds) {
  int y, mo, d, h, mi, s;
  if (stamp.size() != 20 || std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) != 6)
    return false;
  // Days from civil (H. Hinnant).
  y -= mo <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  seconds = (era * 146097 + doe - 719468) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

}  // namespace

std::string PartFileOf(const std::string& local) { return local + ".velkftp-part"; }

bool FTPclient::ServerChecksum(const std::string& path, long long from, long long length, Digest::Kind& kind,
                               std::string& hex) {
  Features features;
  if (!ServerFeatures(features)) return false;
  const bool whole = from == 0 && length < 0;
  // HASH for a whole file, the strongest algorithm both sides know. Never
  // for a part: proftpd's HASH ignores a RANG before it and leaves it for
  // the next RETR, which would then fetch only that range.
  for (const Algorithm& a : kAlgorithms) {
    if (!whole || !InHashList(features.hash, a.hashName)) continue;
    if (!Exchange(std::string("OPTS HASH ") + a.hashName)) return false;
    if (!Exchange("HASH " + path)) return false;
    hex = HexIn(m_lastReply, a.hexLength);
    kind = a.kind;
    if (!hex.empty()) return true;
    Fail(FailureClass::Protocol, "the reply to HASH holds no " + std::string(a.hashName) + " value: " + m_lastReply);
    return false;
  }
  // The older commands, announced or not (some servers answer them without
  // a FEAT line); a part only where the name cannot be taken for the range.
  if (!whole && path.find(' ') != std::string::npos) return false;
  for (const Algorithm& a : kAlgorithms) {
    const bool announced = Announced(features, a);
    if (!announced && m_unknownChecksums.find(a.command) != std::string::npos) continue;
    std::string line = std::string(a.command) + " " + path;
    if (!whole) line += " " + std::to_string(from) + " " + std::to_string(from + length);
    if (!SendLine(line) || !ReadReply()) return false;
    if (m_replyDigit == 2) {
      hex = HexIn(m_lastReply, a.hexLength);
      kind = a.kind;
      if (!hex.empty()) return true;
      Fail(FailureClass::Protocol, "the reply to " + std::string(a.command) + " holds no value: " + m_lastReply);
      return false;
    }
    const long code = std::strtol(m_lastReply.c_str(), nullptr, 10);
    if (code == 500 || code == 502 || code == 504) {
      m_unknownChecksums += std::string(a.command) + " ";
      continue;
    }
    FailWithReply();
    return false;
  }
  return false;
}

int FTPclient::SafeDownload(const std::string& remote, const std::string& local, int passive,
                            const TransferSafety& safety) {
  m_lastError.clear();
  m_watch.ClearCancel();
  if (!m_restartMarker.empty()) {
    Fail(FailureClass::Argument, "the server holds the restart marker of \"REST " + m_restartMarker +
                                     "\": send \"REST 0\" to clear it");
    return 0;
  }
  if (platform::LocalFile::DownloadRefused(local, true)) {
    Fail(FailureClass::LocalFile, LocalFileFailure("local file ", local, " cannot be written"));
    return 0;
  }
  if (!ExchangeTransferType()) return 0;
  // What the file is now: the proof a part needs, the size a copy must have.
  PartFacts now;
  now.remote = remote;
  long long size = -1;
  if (RemoteSize(remote, size)) {
    now.size = size;
  } else if (m_replyDigit == 5 && !NotImplementedCode(m_lastReply)) {
    return 0;  // no such file: RETR would say the same
  } else if (m_lastErrorClass == FailureClass::ConnectionLost || m_lastErrorClass == FailureClass::TimeLimit ||
             !m_pArchiveOut) {
    return 0;
  }
  m_lastError.clear();
  std::string stamp;
  if (RemoteTime(remote, stamp)) now.time = stamp;
  if (!m_pArchiveOut) return 0;
  m_lastError.clear();

  const std::string part = PartFileOf(local);
  long long offset = 0;
  if (safety.resume) {
    PartFacts then;
    const long long have = LocalSize(part);
    // The part continues only the same file: same name, size and time as
    // when it was begun, both known, and shorter than the file.
    if (have > 0 && ReadFacts(part, then) && then.remote == now.remote && now.size >= 0 && then.size == now.size &&
        !now.time.empty() && then.time == now.time && have < now.size)
      offset = have;
    // Where the server can checksum a part, the part's own bytes must agree.
    if (offset > 0) {
      Digest::Kind kind;
      std::string theirs, ours;
      if (ServerChecksum(remote, 0, offset, kind, theirs)) {
        if (!LocalDigest(part, kind, offset, ours) || ours != theirs) offset = 0;
      } else if (!m_pArchiveOut) {
        return 0;
      }
      m_lastError.clear();
    }
  }
  platform::LocalFile file;
  if (!file.OpenPart(part, offset > 0)) {
    Fail(FailureClass::LocalFile, LocalFileFailure("local file ", part, " cannot be written"));
    return 0;
  }
  if (offset == 0 && safety.resume && !WriteFacts(part, now)) {
    Fail(FailureClass::LocalFile, LocalFileFailure("local file ", InfoPath(part), " cannot be written"));
    file.Close();
    RemovePart(part);
    return 0;
  }
  if (m_watch.CancelRequested()) {
    file.Close();
    if (!safety.resume) RemovePart(part);
    return Cancelled();
  }

  TransferRequest request;
  request.command = "RETR " + remote;
  request.name = remote;
  request.passive = passive != 0;
  request.restartAt = offset;
  request.commit = false;
  TransferResult result = Download(*this, &m_watch, request, file, part);
  if (result == TransferResult::Failed && offset > 0 && m_pendingVerb == "REST" && m_pArchiveOut) {
    // A server that will not restart: the whole file again, never a splice.
    m_lastError.clear();
    request.restartAt = 0;
    if (!file.OpenPart(part, false) || (safety.resume && !WriteFacts(part, now))) {
      Fail(FailureClass::LocalFile, LocalFileFailure("local file ", part, " cannot be written"));
      return 0;
    }
    result = Download(*this, &m_watch, request, file, part);
  }
  const bool fileClosed = file.Close();
  // A broken transfer keeps its part only for Resume.
  auto failed = [&]() {
    if (!safety.resume) RemovePart(part);
    return 0;
  };
  if (result != TransferResult::Done) return failed();
  if (!fileClosed) {
    Fail(FailureClass::LocalFile, LocalFileFailure("local file ", part, " could not be closed"));
    return failed();
  }
  size = now.size;
  stamp = now.time;
  const long long have = LocalSize(part);
  // Whatever Verify says, a copy of another length than the file's is not
  // the file (a part too long, a file that changed meanwhile).
  if (size >= 0 && have != size) {
    RemovePart(part);
    Fail(FailureClass::Verification, "the download of " + remote + " has " + std::to_string(have) +
                                         " bytes where the server said " + std::to_string(size) +
                                         "; the local file stays as it was");
    return 0;
  }
  if (safety.verify) {
    Digest::Kind kind;
    std::string theirs, ours;
    if (ServerChecksum(remote, 0, -1, kind, theirs)) {
      if (!LocalDigest(part, kind, -1, ours)) {
        Fail(FailureClass::LocalFile, LocalFileFailure("local file ", part, " cannot be read"));
        return failed();
      }
      if (ours != theirs) {
        RemovePart(part);
        Fail(FailureClass::Verification, std::string("verification of ") + remote + " failed: " +
                                             Digest::Name(kind) + " of the server " + theirs + ", of the download " +
                                             ours + "; the local file stays as it was");
        return 0;
      }
    } else if (!m_lastError.empty()) {
      return failed();
    } else if (size < 0) {
      Fail(FailureClass::Verification, "verification of " + remote +
                                           " failed: the server gives neither a checksum nor a size");
      return failed();
    }
    m_lastError.clear();
  }
  // The part becomes the target as any download does: whole or not at all.
  {
    platform::LocalFile source, target;
    if (!source.OpenRead(part) || !target.OpenDownload(local)) {
      Fail(FailureClass::LocalFile, LocalFileFailure("local file ", local, " cannot be written"));
      return failed();
    }
    std::string buffer(kChunk, '\0');
    try {
      for (;;) {
        const size_t n = source.Read(buffer.data(), buffer.size());
        if (n == 0) break;
        target.WriteAll(buffer.data(), n);
      }
      target.Sync();
    } catch (const std::exception& e) {
      Fail(FailureClass::LocalFile, "local file " + platform::LocalPathText(local) + ": " + e.what());
      return failed();
    }
    source.Close();
    if (!target.CommitDownload()) {
      Fail(FailureClass::LocalFile,
           LocalFileFailure("the downloaded data could not be put into local file ", local, ""));
      return failed();
    }
  }
  RemovePart(part);
  long long seconds = 0;
  if (safety.preserveTime && UnixSeconds(stamp, seconds)) platform::SetModificationTime(local, seconds);
  return 1;
}

int FTPclient::AppendToProvedPart(const std::string& local, const std::string& remote, int passive) {
  m_lastError.clear();
  if (!ExchangeTransferType()) return 0;
  long long theirs = -1;
  if (!RemoteSize(remote, theirs)) {
    if (!m_pArchiveOut) return 0;
    m_lastError.clear();
    return -1;  // nothing there, or nothing to tell: from the start
  }
  // The remote part must be shorter than the file and, by the server's own
  // checksum of it, our first bytes: a remote time proves nothing here.
  const long long ours = LocalSize(local);
  if (theirs <= 0 || ours < 0 || theirs >= ours) return -1;
  Digest::Kind kind;
  std::string serverHex, localHex;
  if (!ServerChecksum(remote, 0, theirs, kind, serverHex)) {
    if (!m_pArchiveOut) return 0;
    m_lastError.clear();
    return -1;
  }
  m_lastError.clear();
  if (!LocalDigest(local, kind, theirs, localHex) || localHex != serverHex) return -1;
  platform::LocalFile file;
  if (!file.OpenRead(local)) {
    Fail(FailureClass::LocalFile, LocalFileFailure("local file ", local, " cannot be read"));
    return 0;
  }
  try {
    file.SeekRelative(theirs);
  } catch (const std::exception& e) {
    Fail(FailureClass::LocalFile, "local file " + platform::LocalPathText(local) + ": " + e.what());
    return 0;
  }
  // APPE rather than REST and STOR: servers refuse a restarted STOR by
  // default (proftpd's AllowStoreRestart).
  TransferRequest request;
  request.command = "APPE " + remote;
  request.name = remote;
  request.passive = passive != 0;
  const TransferResult result = Upload(*this, &m_watch, request, file, local);
  if (result == TransferResult::Done) return 1;
  // A server that will not append (proftpd without AllowStoreRestart)
  // refuses before any data moved: the whole file then.
  if (result == TransferResult::Failed && m_pendingVerb == "APPE" && (m_replyDigit == 4 || m_replyDigit == 5) &&
      m_pArchiveOut) {
    m_lastError.clear();
    return -1;
  }
  return 0;
}

int FTPclient::SafeUpload(const std::string& local, const std::string& remote, int passive,
                          const TransferSafety& safety) {
  int appended = -1;
  if (safety.resume) {
    appended = AppendToProvedPart(local, remote, passive);
    if (appended == 0) return 0;
  }
  if (appended < 0 && !TransferFile(remote, local, passive, 0)) return 0;
  if (safety.verify) {
    Digest::Kind kind;
    std::string theirs, ours;
    if (ServerChecksum(remote, 0, -1, kind, theirs)) {
      if (!LocalDigest(local, kind, -1, ours)) {
        Fail(FailureClass::LocalFile, LocalFileFailure("local file ", local, " cannot be read"));
        return 0;
      }
      if (ours != theirs) {
        Fail(FailureClass::Verification, std::string("verification of ") + remote + " failed: " +
                                             Digest::Name(kind) + " of the server " + theirs +
                                             ", of the local file " + ours);
        return 0;
      }
    } else {
      if (!m_lastError.empty()) return 0;
      long long theirSize = -1;
      if (!RemoteSize(remote, theirSize)) return 0;
      const long long ourSize = LocalSize(local);
      if (theirSize != ourSize) {
        Fail(FailureClass::Verification, "verification of " + remote + " failed: size on the server " +
                                             std::to_string(theirSize) + ", of the local file " +
                                             std::to_string(ourSize));
        return 0;
      }
    }
    m_lastError.clear();
  }
  if (safety.preserveTime) {
    long long seconds = 0;
    std::string stamp;
    if (platform::ModificationTime(local, seconds)) {
      stamp = StampOfUnixSeconds(seconds);
      // Where the server sets no times the upload stands as it is.
      (void)SetRemoteTime(remote, stamp);
      m_lastError.clear();
    }
  }
  return 1;
}

bool FTPclient::CompareChecksum(const std::string& remote, const std::string& local, Likeness& likeness) {
  m_lastError.clear();
  likeness = Likeness::Unknown;
  Digest::Kind kind = Digest::Kind::Crc32;
  std::string theirs, ours;
  if (!ServerChecksum(remote, 0, -1, kind, theirs)) return m_lastError.empty();
  if (!LocalDigest(local, kind, -1, ours)) {
    Fail(FailureClass::LocalFile, LocalFileFailure("local file ", local, " cannot be read"));
    return false;
  }
  likeness = theirs == ours ? Likeness::Same : Likeness::Different;
  return true;
}
