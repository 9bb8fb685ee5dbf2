// Directory listings as the server sends them, turned into the lines the
// object hands out: names one per line, or one entry per line as
// "type\tsize\ttime\tname", every line ending in CR LF. Pure text work,
// no connection: the engine feeds it what a data connection brought.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/Spool.h"

namespace listing {

// A moment to the precision the server gave it. MLSD gives UTC to the
// second; LIST gives the server's local time, to the minute for recent
// files and to the day for older ones.
struct Time {
  enum class Precision { None, Day, Minute, Second };
  Precision precision = Precision::None;
  bool utc = false;  // false: the server's local time, its offset unknown
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct Entry {
  std::string type;  // "file", "dir", "link" or "?"
  std::string size;  // decimal bytes, "" when unknown
  Time time;
  std::string name;
  // A machine listing's "unique" fact (the same for two names of one
  // directory, a link's and its target's), "" when not given.
  std::string unique;
};

// The time as a details line shows it, no more precise than it is:
//   2026-12-22T06:51:10Z  UTC to the second
//   2026-12-22T06:51Z     UTC to the minute
//   2026-12-22T12:21      the server's local time, its offset unknown
//   2026-12-22            a day alone, the server's calendar date
//   ""                    unknown
std::string FormatTime(const Time& time);

// "type\tsize\ttime\tname\r\n".
std::string Format(const Entry& entry);

// A local time to the minute or second shifted to UTC, where the server's
// local time is UTC + offsetMinutes. A day alone stays as it is: without
// a time of day it cannot be shifted.
Time ToUtc(Time local, int offsetMinutes);

// The reply to MDTM, "213 YYYYMMDDhhmmss" (a fraction of a second
// dropped): true with the time, UTC to the second.
bool ParseMdtmReply(const std::string& reply, Time& utc);

// The server's offset (local = UTC + offset) from one file's LIST time,
// local to the minute, and its MDTM time. ls cuts the seconds off, so the
// two agree to the minute once shifted by a zone's offset (a multiple of
// 15 minutes from -12 h to +14 h); false when they do not.
bool OffsetBetween(const Time& listed, const Time& mdtm, int& offsetMinutes);

// One line of MLSD ("fact=value;...; name"). False when the line is no
// such line. skip is set for the entries that stand for the directory
// itself or its parent (cdir, pdir), which a listing leaves out.
bool ParseMlsdLine(const std::string& line, Entry& entry, bool& skip);

// One line of LIST in the Unix style ("drwxr-xr-x 2 u g 4096 Jan  2 03:04
// name") or the DOS style ("01-02-20  03:04PM  <DIR>  name"). A Unix date
// without a year is taken to lie in the twelve months up to the month
// after (nowYear, nowMonth), the next January included in December. False
// when the line fits neither style.
bool ParseListLine(const std::string& line, int nowYear, int nowMonth, Entry& entry);

enum class Style { Mlsd, List };
// One line of a detailed listing as the whole-listing readers below take
// it: false for a line that stands for no entry (cdir and pdir, "total N").
bool EntryOfLine(Style style, const std::string& line, int nowYear, int nowMonth, Entry& entry);

// A listing's lines as its bytes arrive, in pieces of any size: each line
// goes to take without its LF or CR LF, empty ones dropped, a line longer
// than kMaxLine cut there (a server may not make one grow without end).
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  void Feed(const char* data, size_t size, const std::function<void(const std::string&)>& take);
  // The last line, when the data did not end with a line end.
  void Finish(const std::function<void(const std::string&)>& take);

 private:
  void Emit(const std::function<void(const std::string&)>& take);
  std::string m_line;
};

// Whole listings as entries. Lines may end in LF or CR LF; empty lines are
// dropped. MLSD: an entry per line, lines that are no fact line come back
// whole as the name of an entry of type "?". LIST: the same, and the
// "total N" line is dropped.
std::vector<Entry> ReadMlsd(const std::string& raw);
std::vector<Entry> ReadList(const std::string& raw, int nowYear, int nowMonth);
std::vector<Entry> Read(Style style, const std::string& raw, int nowYear, int nowMonth);
std::string Format(const std::vector<Entry>& entries);

// A detailed listing's entries as they arrive, kept in a Spool (so a
// directory of a hundred thousand files costs no memory to speak of), read
// back in order once it is complete, its times then shifted to UTC when
// ShiftTimes was called.
class Spooled {
 public:
  void Add(const Entry& entry);
  void ShiftTimes(int offsetMinutes);
  size_t Count() const { return m_entries.Size(); }
  // A hash of the entries as listed, for telling two listings apart.
  unsigned long long Fingerprint() const { return m_fingerprint; }
  // The first file listed to the minute in the server's local time (the
  // one whose MDTM can tell the server's offset); null when none was.
  const Entry* ClockSample() const { return m_hasSample ? &m_sample : nullptr; }
  // The listed directory's own unique fact (MLSD's cdir line), "" when
  // not given.
  void SetSelfUnique(std::string unique) { m_selfUnique = std::move(unique); }
  const std::string& SelfUnique() const { return m_selfUnique; }

  class Reader {
   public:
    explicit Reader(const Spooled& listing) : m_listing(listing), m_records(listing.m_entries) {}
    bool Next(Entry& entry);

   private:
    const Spooled& m_listing;
    Spool::Reader m_records;
    std::string m_record;
  };

 private:
  Spool m_entries;
  bool m_shift = false;
  int m_offsetMinutes = 0;
  unsigned long long m_fingerprint = 14695981039346656037ULL;
  bool m_hasSample = false;
  Entry m_sample;
  std::string m_selfUnique;
};

// Whole listings as lines. NLST: each name as it came. LIST with
// offsetMinutes: local times shifted to UTC by it.
std::string FromNlst(const std::string& raw);
std::string FromMlsd(const std::string& raw);
std::string FromList(const std::string& raw, int nowYear, int nowMonth);
std::string FromList(const std::string& raw, int nowYear, int nowMonth, int offsetMinutes);

}  // namespace listing
