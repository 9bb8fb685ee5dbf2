// FTPclient's operations on remote files and directories: delete, rename,
// make and remove directories, whether a file exists, its size and time.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/FTPclient.h"
#include "engine/Listing.h"
#include "platform/base/Ascii.h"

using platform::FailureClass;

namespace {

long ReplyCodeOf(const std::string& line) { return std::strtol(line.c_str(), nullptr, 10); }

// A server that does not know a command (RFC 959: 500 unknown, 502 not
// implemented, 504 not for that parameter) may know another that does the
// same; 550 and the like are an answer about the file.
bool NotImplemented(const std::string& reply) {
  const long code = ReplyCodeOf(reply);
  return code == 500 || code == 502 || code == 504;
}

std::string Upper(std::string text) {
  platform::MakeAsciiUpper(text);
  return text;
}

// RFC 3659's time-val (YYYYMMDDhhmmss, maybe a fraction) as the listings'
// stamp; "" when it is none. The listing parser judges the date.
std::string StampOfTimeVal(const std::string& value) {
  listing::Entry entry;
  bool skip = false;
  if (!listing::ParseMlsdLine("modify=" + value + "; x", entry, skip)) return "";
  if (entry.time.precision != listing::Time::Precision::Second || !entry.time.utc) return "";
  return listing::FormatTime(entry.time);
}

// The stamp YYYY-MM-DDThh:mm:ssZ as a time-val; false when it is not one
// (the listing parser's round trip proves the date real).
bool TimeValOfStamp(const std::string& stamp, std::string& value) {
  if (stamp.size() != 20 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || stamp[13] != ':' ||
      stamp[16] != ':' || stamp[19] != 'Z')
    return false;
  std::string digits;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (stamp[i] < '0' || stamp[i] > '9') return false;
    digits.push_back(stamp[i]);
  }
  if (StampOfTimeVal(digits) != stamp) return false;
  value = digits;
  return true;
}

// The time-val of a 213 reply to MDTM ("213 20260102030405"); "" when none.
std::string StampOfMdtmReply(const std::string& reply) {
  if (reply.size() < 5) return "";
  size_t start = 4;
  while (start < reply.size() && reply[start] == ' ') ++start;
  size_t end = start;
  while (end < reply.size() && reply[end] != ' ' && reply[end] != '\r') ++end;
  return StampOfTimeVal(reply.substr(start, end - start));
}

// The directory that holds path ("/a/b" -> "/a", "/a" -> "/").
std::string ParentOf(const std::string& absolute) {
  const size_t slash = absolute.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return absolute.substr(0, slash);
}

std::string Child(const std::string& directory, const std::string& name) {
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

// True when directory is inner itself or one of the directories above it.
bool Holds(const std::string& directory, const std::string& inner) {
  if (inner.empty()) return false;
  if (directory == inner || directory == "/") return true;
  return inner.size() > directory.size() && inner.compare(0, directory.size(), directory) == 0 &&
         inner[directory.size()] == '/';
}

constexpr int kMaxDepth = 100;

}  // namespace

QuotedName ReadQuotedName(const std::string& reply) {
  QuotedName quoted;
  const size_t open = reply.find('"');
  if (open == std::string::npos) return quoted;
  quoted.opened = true;
  for (size_t i = open + 1; i < reply.size(); ++i) {
    if (reply[i] == '"') {
      if (i + 1 < reply.size() && reply[i + 1] == '"') {
        quoted.name.push_back('"');
        ++i;
        continue;
      }
      quoted.closed = true;
      break;
    }
    quoted.name.push_back(reply[i]);
  }
  return quoted;
}

std::string QuotedDirectory(const std::string& reply) {
  QuotedName quoted = ReadQuotedName(reply);
  return quoted.closed ? std::move(quoted.name) : std::string();
}

FTPclient::Features FTPclient::ReadFeatures(const std::string& lines) {
  Features found;
  found.asked = true;
  // The lines between the first and the closing one name a feature each.
  // RFC 2389 puts one blank before each; some servers put none, or more.
  std::vector<std::string> reply;
  for (size_t start = 0; start < lines.size();) {
    const size_t end = std::min(lines.find('\n', start), lines.size());
    reply.push_back(lines.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 1; i + 1 < reply.size(); ++i) {
    std::string& line = reply[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const size_t blank = line.find_first_of(" \t", first);
    const std::string word = Upper(line.substr(first, blank == std::string::npos ? std::string::npos : blank - first));
    const std::string rest = blank == std::string::npos ? "" : Upper(line.substr(blank + 1));
    // MLST brings MLSD with it (RFC 3659); some servers name MLSD alone.
    if (word == "MLST") {
      found.mlst = found.mlsd = true;
      found.mlstFacts = rest;
    }
    if (word == "MLSD") found.mlsd = true;
    if (word == "MFMT") found.mfmt = true;
    if (word == "UTF8") found.utf8 = true;
    if (word == "REST" && rest.find("STREAM") != std::string::npos) found.rest = true;
    if (word == "RANG" && rest.find("STREAM") != std::string::npos) found.range = true;
    if (word == "XCRC") found.xcrc = true;
    if (word == "XMD5") found.xmd5 = true;
    if (word == "XSHA1" || word == "XSHA") found.xsha1 = true;
    if (word == "XSHA256") found.xsha256 = true;
    if (word == "XSHA512") found.xsha512 = true;
    if (word == "HASH")
      for (char c : rest)
        if (c != '*' && c != ' ') found.hash.push_back(c);
  }
  return found;
}

bool FTPclient::AskUniqueFact() {
  Features features;
  if (!ServerFeatures(features)) return false;
  if (!features.mlsd) return true;
  std::string ask;
  bool offered = false;
  for (size_t start = 0; start < features.mlstFacts.size();) {
    size_t end = features.mlstFacts.find(';', start);
    if (end == std::string::npos) end = features.mlstFacts.size();
    std::string fact = features.mlstFacts.substr(start, end - start);
    start = end + 1;
    const bool on = !fact.empty() && fact.back() == '*';
    if (on) fact.pop_back();
    if (fact == "UNIQUE") {
      if (on) return true;
      offered = true;
    }
    if (on || fact == "UNIQUE") ask += fact + ";";
  }
  if (!offered) return true;
  if (SendCommand("OPTS MLST " + ask)) return true;
  m_lastError.clear();
  return IsConnected();
}

bool FTPclient::RemoteUnique(const std::string& path, std::string& unique) {
  unique.clear();
  Features features;
  if (!ServerFeatures(features)) return false;
  if (!features.mlst) return true;
  listing::Entry entry;
  if (Mlst(path, entry) == Presence::Present) unique = entry.unique;
  m_lastError.clear();
  return IsConnected();
}

bool FTPclient::ServerFeatures(Features& features) {
  if (!m_features.asked) {
    std::string lines;
    if (!SendLine("FEAT") || !ReadReplyLines(&lines)) return false;
    // A server that does not know FEAT offers none of these.
    if (m_replyDigit == 2) {
      m_features = ReadFeatures(lines);
    } else {
      m_features = Features{};
      m_features.asked = true;
    }
  }
  features = m_features;
  return true;
}

bool FTPclient::DeleteRemoteFile(const std::string& path) {
  m_lastError.clear();
  return Exchange("DELE " + path);
}

bool FTPclient::RenameRemote(const std::string& from, const std::string& to) {
  m_lastError.clear();
  if (!SendLine("RNFR " + from) || !ReadReply()) return false;
  if (m_replyDigit != 3) {
    FailWithReply();
    return false;
  }
  return Exchange("RNTO " + to);
}

bool FTPclient::CurrentRemoteDirectory(std::string& directory) {
  if (!Exchange("PWD")) return false;
  directory = QuotedDirectory(m_lastReply);
  if (directory.empty()) {
    Fail(FailureClass::Protocol, "the reply to PWD names no directory: " + m_lastReply);
    return false;
  }
  return true;
}

FTPclient::Presence FTPclient::Mlst(const std::string& path, listing::Entry& entry) {
  std::string lines;
  if (!SendLine("MLST " + path) || !ReadReplyLines(&lines)) return Presence::Unknown;
  if (m_replyDigit == 5) {
    FailWithReply();
    return Presence::Absent;
  }
  if (m_replyDigit != 2) {
    FailWithReply();
    return Presence::Unknown;
  }
  // The one fact line starts with a blank (RFC 3659 7.2).
  size_t start = lines.find("\n ");
  if (start != std::string::npos) {
    const size_t end = lines.find('\n', start + 1);
    std::string line = lines.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool self = false;
    if (listing::ParseMlsdLine(line, entry, self)) {
      // MLST of a directory may call it the current one.
      if (self) entry.type = "dir";
      return Presence::Present;
    }
  }
  Fail(FailureClass::Protocol, "the reply to MLST holds no facts: " + m_lastReply);
  return Presence::Unknown;
}

bool FTPclient::IsRemoteDirectory(const std::string& path, bool& isDirectory) {
  Features features;
  if (!ServerFeatures(features)) return false;
  if (features.mlst) {
    listing::Entry entry;
    const Presence found = Mlst(path, entry);
    if (found == Presence::Unknown) return false;
    m_lastError.clear();
    isDirectory = found == Presence::Present && entry.type == "dir";
    return true;
  }
  std::string here;
  if (!CurrentRemoteDirectory(here)) return false;
  if (!SendLine("CWD " + path) || !ReadReply()) return false;
  if (m_replyDigit == 5) {
    isDirectory = false;
    return true;
  }
  if (m_replyDigit != 2) {
    FailWithReply();
    return false;
  }
  isDirectory = true;
  // Back where the caller was, or every relative name after this is wrong.
  if (!Exchange("CWD " + here)) return false;
  return true;
}

bool FTPclient::MakeRemoteDirectory(const std::string& path, bool parents) {
  m_lastError.clear();
  if (path.empty()) {
    Fail(FailureClass::Argument, "no directory named");
    return false;
  }
  if (!SendLine("MKD " + path) || !ReadReply()) return false;
  if (m_replyDigit == 2) return true;
  if (!parents || m_replyDigit != 5) {
    FailWithReply();
    return false;
  }
  bool isDirectory = false;
  if (!IsRemoteDirectory(path, isDirectory)) return false;
  if (isDirectory) return true;
  // From the top down: each directory on the way that is missing.
  std::string prefix = path[0] == '/' ? "/" : "";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    prefix = Child(prefix, part);
    if (!IsRemoteDirectory(prefix, isDirectory)) return false;
    if (isDirectory) continue;
    if (!Exchange("MKD " + prefix)) return false;
  }
  m_lastError.clear();
  return true;
}

bool FTPclient::RemoveRemoteDirectory(const std::string& path, bool recursive, int passive) {
  m_lastError.clear();
  if (!recursive) return Exchange("RMD " + path);
  // Where we are, which may be the session's root (then PWD notes it).
  std::string here, target;
  if (!CurrentRemoteDirectory(here)) return false;
  if (!Exchange("CWD " + path)) return false;
  const bool found = CurrentRemoteDirectory(target);
  if (!Exchange("CWD " + here) || !found) return false;
  if (Holds(target, m_sessionRoot) || Holds(target, here)) {
    const bool root = target == "/" || Holds(target, m_sessionRoot);
    Fail(FailureClass::Argument, "the recursive removal of " + path + " (" + target + ") is refused: it holds " +
                                     (root ? "the session's root directory" : "the current directory"));
    return false;
  }
  const bool removed = RemoveTree(target, passive, 0);
  // Back where the caller was, whatever happened.
  const std::string reason = m_lastError;
  const FailureClass kind = m_lastErrorClass;
  m_lastError.clear();
  const bool back = Exchange("CWD " + here);
  if (!removed) {
    SetFailure(kind, reason);
    return false;
  }
  return back;
}

bool FTPclient::RemoveTree(const std::string& absolute, int passive, int depth) {
  if (depth >= kMaxDepth) {
    Fail(FailureClass::Other, "the directory tree at " + absolute + " is deeper than " + std::to_string(kMaxDepth) +
                                  " levels");
    return false;
  }
  // Listed from inside: a path given to LIST may be read as its options.
  std::string lines;
  if (!Exchange("CWD " + absolute) || !ListDirectory("", passive, 1, lines)) return false;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(start, end - start);
    start = end + 2;
    std::vector<std::string> fields;
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
      const size_t tab = line.find('\t', from);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (fields.size() != 3) continue;
    const std::string name = line.substr(from);
    if (name == "." || name == ".." || name.empty()) continue;
    const std::string type = fields[0];
    if (type == "dir") {
      // Some servers list a link to a directory as the directory (they
      // follow it); walking into it would empty what it names. A link goes
      // with DELE, a directory refuses it (5xx): only then walk.
      if (!SendLine("DELE " + Child(absolute, name)) || !ReadReply()) return false;
      if (m_replyDigit == 2) continue;
      if (m_replyDigit != 5) {
        FailWithReply();
        return false;
      }
      if (!RemoveTree(Child(absolute, name), passive, depth + 1)) return false;
    } else if (type == "file" || type == "link") {
      if (!Exchange("DELE " + Child(absolute, name))) return false;
    } else {
      Fail(FailureClass::Protocol, "cannot tell what " + Child(absolute, name) + " is from the listing: " + line);
      return false;
    }
  }
  return Exchange("CWD " + ParentOf(absolute)) && Exchange("RMD " + absolute);
}

bool FTPclient::EnsureBinary() { return m_representation == 'I' || Exchange("TYPE I"); }

FTPclient::Presence FTPclient::RemoteExists(const std::string& path) {
  m_lastError.clear();
  Features features;
  if (!ServerFeatures(features)) return Presence::Unknown;
  if (features.mlst) {
    listing::Entry entry;
    const Presence found = Mlst(path, entry);
    if (found != Presence::Absent) return found;
    // 550: no such file; any other refusal tells nothing.
    if (ReplyCodeOf(m_lastReply) != 550) return Presence::Unknown;
    m_lastError.clear();
    return Presence::Absent;
  }
  if (!EnsureBinary()) return Presence::Unknown;
  // SIZE answers for files; MDTM where SIZE is unknown; CWD for directories.
  bool told = false;
  for (const char* verb : {"SIZE ", "MDTM "}) {
    if (!SendLine(verb + path) || !ReadReply()) return Presence::Unknown;
    if (m_replyDigit == 2) return Presence::Present;
    if (m_replyDigit != 5) {
      FailWithReply();
      return Presence::Unknown;
    }
    if (!NotImplemented(m_lastReply)) {
      told = true;
      break;
    }
  }
  bool isDirectory = false;
  if (!IsRemoteDirectory(path, isDirectory)) return Presence::Unknown;
  if (isDirectory) return Presence::Present;
  if (told) return Presence::Absent;
  Fail(FailureClass::ServerPermanent,
       "cannot tell whether " + path + " exists: the server knows neither MLST, SIZE nor MDTM");
  return Presence::Unknown;
}

bool FTPclient::RemoteSize(const std::string& path, long long& size) {
  m_lastError.clear();
  if (!EnsureBinary()) return false;
  if (!SendLine("SIZE " + path) || !ReadReply()) return false;
  std::string digits;
  if (m_replyDigit == 2) {
    digits = m_lastReply.size() > 4 ? m_lastReply.substr(4) : "";
  } else {
    Features features;
    if (!NotImplemented(m_lastReply) || !ServerFeatures(features) || !features.mlst) {
      FailWithReply();
      return false;
    }
    listing::Entry entry;
    if (Mlst(path, entry) != Presence::Present) return false;
    if (entry.type == "dir") {
      Fail(FailureClass::Argument, path + " is a directory, which has no size");
      return false;
    }
    digits = entry.size;
  }
  while (!digits.empty() && digits[0] == ' ') digits.erase(0, 1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\r')) digits.pop_back();
  long long value = 0;
  bool any = false;
  for (char c : digits) {
    if (c < '0' || c > '9' || value > (0x7FFFFFFFFFFFFFFFLL - 9) / 10) {
      any = false;
      break;
    }
    value = value * 10 + (c - '0');
    any = true;
  }
  if (!any) {
    Fail(FailureClass::Protocol, "the server gave no size for " + path + ": " + m_lastReply);
    return false;
  }
  size = value;
  return true;
}

bool FTPclient::RemoteTime(const std::string& path, std::string& stamp) {
  m_lastError.clear();
  if (!SendLine("MDTM " + path) || !ReadReply()) return false;
  if (m_replyDigit == 2) {
    stamp = StampOfMdtmReply(m_lastReply);
    if (!stamp.empty()) return true;
    Fail(FailureClass::Protocol, "the reply to MDTM names no time: " + m_lastReply);
    return false;
  }
  if (m_replyDigit != 5) {
    FailWithReply();
    return false;
  }
  // MDTM refuses directories on many servers, and some servers know no
  // MDTM; MLST's modify fact covers both.
  FailWithReply();
  Features features;
  if (!ServerFeatures(features) || !features.mlst) return false;
  m_lastError.clear();
  listing::Entry entry;
  if (Mlst(path, entry) != Presence::Present) return false;
  if (entry.time.precision != listing::Time::Precision::Second || !entry.time.utc) {
    Fail(FailureClass::Protocol, "the server gives no modification time for " + path);
    return false;
  }
  stamp = listing::FormatTime(entry.time);
  return true;
}

bool FTPclient::SetRemoteTime(const std::string& path, const std::string& stamp) {
  m_lastError.clear();
  std::string value;
  if (!TimeValOfStamp(stamp, value)) {
    Fail(FailureClass::Argument, "the time " + stamp + " is not YYYY-MM-DDThh:mm:ssZ");
    return false;
  }
  Features features;
  if (!ServerFeatures(features)) return false;
  std::string refusals;
  // MFMT says in its reply what it set. The others go out only where MFMT
  // is unknown, and count only when the time reads back: a server without
  // the two-argument MDTM takes the whole text for a file name.
  const char* const kCommands[] = {"MFMT ", "MDTM ", "SITE UTIME "};
  for (const char* command : kCommands) {
    const bool mfmt = command == kCommands[0];
    if (!SendLine(command + value + " " + path) || !ReadReply()) return false;
    if (m_replyDigit == 2) {
      if (mfmt) return true;
      std::string now;
      if (!RemoteTime(path, now)) return false;
      if (now == stamp) return true;
      m_lastError.clear();
      refusals += std::string(refusals.empty() ? "" : "; ") + command + "left the time at " + now;
      continue;
    }
    if (m_replyDigit != 5) {
      FailWithReply();
      return false;
    }
    refusals += std::string(refusals.empty() ? "" : "; ") + command + "answered " + m_lastReply;
    // A server that has MFMT and refuses it refuses the file, not the command.
    if (mfmt && (features.mfmt || !NotImplemented(m_lastReply))) break;
  }
  Fail(FailureClass::ServerPermanent, "the server did not set the time of " + path + " (" + refusals + ")");
  return false;
}
