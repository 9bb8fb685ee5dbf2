/*
 * Turns the raw text of an FTP directory listing (MLSD facts, Unix or DOS style lines, or bare
 * names) into entries, and entries into tab-separated lines. LineSplitter cuts the data into lines
 * whatever the chunk sizes, and EntryOfLine gives each line to the parser for its style. The
 * parsers write to the caller's entry only on success, so they can be tried in turn, and a line
 * none of them reads is kept whole as a name. A listed time stays in the server's zone until
 * OffsetBetween has derived an offset from an MDTM time and ToUtc applies it. Spooled keeps
 * entries as records and shifts their times only as they are read back.
 */
#include "engine/Listing.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/base/Ascii.h"

namespace listing {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is not a number here, so a missing size or day fails the test instead of passing as
// zero.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// Works on its own copy, so the caller's text keeps its case.
std::string LowerText(std::string s) {
  platform::MakeAsciiLower(s);
  return s;
}

// The value of s[from, from + count), which must be digits; -1 otherwise.
int Number(const std::string& s, size_t from, size_t count) {
  // Too short a text also gives -1, so callers can ask for fixed positions without checking the
  // length first. MakeTime rejects -1 in every part, which lets some callers pass the result
  // straight on.
  if (from + count > s.size()) return -1;
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (!IsDigit(s[i])) return -1;
    // Nothing guards against overflow: the callers in this file ask for four digits at most.
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// Needs n from 0 to 99, since each digit is computed separately: 7 gives "07".
std::string Two(int n) { return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10); }

// The month must be 1 to 12 because it indexes the table.
int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return days[month - 1];
}

// An empty time when the parts make no real date or time of day.
Time MakeTime(Time::Precision precision, bool utc, int year, int month, int day, int hour = 0, int minute = 0,
              int second = 0) {
  // The order of the tests matters: the month is known to be in range before DaysIn uses it as an
  // index.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return {};
  // Second 60 is let through, which leaves room for a leap second.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return {};
  Time t;
  t.precision = precision;
  t.utc = utc;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

// Days since 1970-01-01 and back (H. Hinnant's algorithms).
long long DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  const long long y = year - (month <= 2 ? 1 : 0);
  // Integer division rounds towards zero; taking 399 off a negative year first makes it round
  // down, so yoe stays within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // Day of the March-based year, from 0. For 1970-01-01 it is (153 * 10 + 2) / 5 + 0 = 306; with
  // era 4 and yoe 369, doe is 135080, and 584388 + 135080 - 719468 gives day 0.
  const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Exact inverse of DaysFromCivil, negative days included; the last line gives January and February
// back to the following calendar year.
void CivilFromDays(long long days, int& year, int& month, int& day) {
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Seconds and the utc flag are ignored, so differences are in whole minutes and the caller must
// know which zone each time is in.
long long MinutesOf(const Time& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute;
}

// Pads to four digits, so the year 44 becomes "0044" and the date columns keep their width.
std::string Year(int year) {
  std::string y = std::to_string(year);
  while (y.size() < 4) y.insert(0, "0");
  return y;
}

// Lines without their LF or CR LF; empty ones dropped.
std::vector<std::string> Lines(const std::string& raw) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    // A last line without an LF still counts: it runs to the end of the data, and start then lies
    // past the end and stops the loop.
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A half-open range of positions in the line, not a copy of the text. The parsers need the
// positions to cut the name out of the original line with its blanks intact.
struct Token {
  size_t begin;
  size_t end;
};

std::vector<Token> Tokens(const std::string& line) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    tokens.push_back({begin, i});
  }
  return tokens;
}

// Gives 1 to 12 in any letter case, and 0 for a word that is no month, which UnixDate takes as the
// sign to try the numeric date form.
int MonthOf(const std::string& word) {
  static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() != 3) return 0;
  const std::string lower = LowerText(word);
  for (int m = 0; m < 12; ++m)
    if (lower == names[m]) return m + 1;
  return 0;
}

// The gate for ParseUnix: a type letter and nine permission characters, as in "drwxr-xr-x", with
// one optional mark after them. A permission letter is accepted in any of the nine places.
bool IsUnixMode(const std::string& mode) {
  if (mode.size() < 10 || mode.size() > 11) return false;
  if (std::string("-dlbcpsD").find(mode[0]) == std::string::npos) return false;
  for (size_t i = 1; i < 10; ++i)
    if (std::string("rwxsStTlL-").find(mode[i]) == std::string::npos) return false;
  return mode.size() == 10 || std::string("+.@").find(mode[10]) != std::string::npos;
}

// Devices, pipes and sockets become "?", but ParseUnix still gives them their name and time.
std::string UnixType(char c) {
  switch (c) {
    case '-': return "file";
    case 'd': return "dir";
    case 'l': return "link";
    default: return "?";
  }
}

// The year of a date ls shows with a time instead: one in the twelve
// months up to the month after now. The month after allows for a server
// whose clock or zone is already there, in December the next January.
int RecentYear(int month, int nowYear, int nowMonth) {
  const int ahead = month - nowMonth;  // -11 to 11
  // With now in December 2024, January is 1 - 12 = -11 and gets 2025. With now in March 2024,
  // April (1 ahead) gets 2024 and May (2 ahead) gets 2023.
  if (ahead == -11) return nowYear + 1;
  return ahead <= 1 ? nowYear : nowYear - 1;
}

// The date that starts at token at: "Jan  2 03:04", "Jan  2  2020" or
// "2020-01-02 03:04". Sets last to its final token.
Time UnixDate(const std::string& line, const std::vector<Token>& t, size_t at, int nowYear, int nowMonth,
              size_t& last) {
  // The result has precision None when no date stands at this token. The caller must then ignore
  // last, which may already have been set.
  auto text = [&](size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  if (at + 1 >= t.size()) return {};
  const std::string w = text(at);
  if (const int month = MonthOf(w); month != 0) {
    if (at + 2 >= t.size()) return {};
    const std::string dayText = text(at + 1), when = text(at + 2);
    if (!AllDigits(dayText) || dayText.size() > 2) return {};
    const int day = Number(dayText, 0, dayText.size());
    last = at + 2;
    // A time of day means the year was left out, so it is inferred from now; a four-digit year
    // below means the time was left out, and the precision drops to Day.
    if (when.size() == 5 && when[2] == ':') {
      const int hour = Number(when, 0, 2), minute = Number(when, 3, 2);
      if (hour < 0 || minute < 0) return {};
      return MakeTime(Time::Precision::Minute, false, RecentYear(month, nowYear, nowMonth), month, day, hour,
                      minute);
    }
    if (when.size() == 4 && AllDigits(when))
      return MakeTime(Time::Precision::Day, false, Number(when, 0, 4), month, day);
    return {};
  }
  if (w.size() == 10 && w[4] == '-' && w[7] == '-') {
    const std::string when = text(at + 1);
    const int y = Number(w, 0, 4), mo = Number(w, 5, 2), d = Number(w, 8, 2);
    if (y < 0 || mo < 0 || d < 0 || when.size() != 5 || when[2] != ':') return {};
    const int hour = Number(when, 0, 2), minute = Number(when, 3, 2);
    if (hour < 0 || minute < 0) return {};
    last = at + 1;
    return MakeTime(Time::Precision::Minute, false, y, mo, d, hour, minute);
  }
  return {};
}

// Leaves entry untouched unless it returns true, which lets ParseListLine go on to ParseDos with
// the same object.
bool ParseUnix(const std::string& line, int nowYear, int nowMonth, Entry& entry) {
  const std::vector<Token> t = Tokens(line);
  if (t.size() < 5) return false;
  auto text = [&](size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  if (!IsUnixMode(text(0))) return false;
  // ls writes mode, links, owner, group, size, date and name; some servers
  // leave out the group, or both links and group. Owner and group may be
  // any word, a month's name or a number too, so the size is taken where
  // the layout puts it, the fullest layout first, never looked for.
  const bool device = line[0] == 'b' || line[0] == 'c';
  // In "-rw-r--r-- 1 bob 512 Jan 2 03:04 x" token 4 is "Jan", no number, so the size is found at
  // token 3. Digits alone do not settle it: in "-rw-r--r-- bob 512 Jan 2 2020 x" token 4 is the
  // day "2", and that layout falls only because no date follows it.
  for (size_t sizeAt : {4, 3, 2}) {
    if (sizeAt >= t.size()) continue;
    std::string size = text(sizeAt);
    size_t dateAt = sizeAt + 1;
    if (device && size.size() > 1 && size.back() == ',' && AllDigits(size.substr(0, size.size() - 1)) &&
        dateAt < t.size() && AllDigits(text(dateAt))) {
      // "major, minor": a device has no size.
      size.clear();
      // For "8, 1" the minor number is a token of its own, so the date starts one token later than
      // usual; "8,1" is a single token and is handled by the next branch.
      ++dateAt;
    } else if (device && size.find(',') != std::string::npos) {
      size.clear();
    } else if (!AllDigits(size)) {
      continue;
    }
    size_t last = 0;
    const Time time = UnixDate(line, t, dateAt, nowYear, nowMonth, last);
    if (time.precision == Time::Precision::None) continue;
    // Exactly one blank separates the date from the name, which keeps any
    // blanks of its own.
    const size_t nameStart = t[last].end + 1;
    // A line that ends with its date has no name, so this layout is not accepted.
    if (nameStart >= line.size()) continue;
    std::string name = line.substr(nameStart);
    entry.type = UnixType(line[0]);
    if (entry.type == "link") {
      // Only the link's own name is kept: "a -> b" becomes "a". A name that begins with the arrow
      // is left whole, since cutting there would leave it empty.
      const size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos && arrow > 0) name.erase(arrow);
    }
    entry.size = size;
    entry.time = time;
    entry.name = name;
    return true;
  }
  return false;
}

// Reads "01-02-20 03:04PM <DIR> docs" as month, day, year: 2020-01-02 15:04, a directory. Like
// ParseUnix it writes to entry only once the line is accepted.
bool ParseDos(const std::string& line, Entry& entry) {
  const std::vector<Token> t = Tokens(line);
  if (t.size() < 4) return false;
  auto text = [&](size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  const std::string date = text(0), when = text(1), what = text(2);
  if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-') return false;
  const int month = Number(date, 0, 2), day = Number(date, 3, 2);
  int year = Number(date, 6, date.size() - 6);
  if (month < 0 || day < 0 || year < 0) return false;
  // Two-digit years turn at 70: 69 is 2069 and 70 is 1970.
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  if (when.size() != 5 && when.size() != 7) return false;
  int hour = Number(when, 0, 2), minute = Number(when, 3, 2);
  if (when[2] != ':' || hour < 0 || minute < 0) return false;
  if (when.size() == 7) {
    const std::string half = LowerText(when.substr(5));
    if ((half != "am" && half != "pm") || hour < 1 || hour > 12) return false;
    // Taking the hour modulo 12 first puts the twelves right: 12AM is 0, 12PM is 12 and 03PM is
    // 15. Five-character times skip this and are read as a 24-hour clock.
    hour = hour % 12 + (half == "pm" ? 12 : 0);
  }
  const Time time = MakeTime(Time::Precision::Minute, false, year, month, day, hour, minute);
  if (time.precision == Time::Precision::None) return false;
  if (LowerText(what) == "<dir>") {
    entry.type = "dir";
    entry.size.clear();
  } else if (AllDigits(what)) {
    entry.type = "file";
    entry.size = what;
  } else {
    return false;
  }
  entry.time = time;
  // Runs from the fourth token to the end of the line, so blanks inside the name survive while the
  // padding before it does not.
  entry.name = line.substr(t[3].begin);
  return true;
}

// Matches the "total 48" heading of ls, exactly two words. EntryOfLine tests for it before
// parsing, as it would otherwise be listed as an unparsed entry.
bool IsTotalLine(const std::string& line) {
  const std::vector<Token> t = Tokens(line);
  return t.size() == 2 && LowerText(line.substr(t[0].begin, t[0].end - t[0].begin)) == "total" &&
         AllDigits(line.substr(t[1].begin, t[1].end - t[1].begin));
}

// The whole line becomes the name under type "?", so text that nobody could parse still shows up
// in the result.
Entry Unparsed(const std::string& line) { return Entry{"?", "", {}, line, ""}; }

}  // namespace

// Writes no more than the precision covers: "2020-01-02" for Day, "2020-01-02T03:04" for Minute,
// "2020-01-02T03:04:05Z" for Second in UTC. An empty time gives an empty column.
std::string FormatTime(const Time& t) {
  if (t.precision == Time::Precision::None) return "";
  std::string text = Year(t.year) + "-" + Two(t.month) + "-" + Two(t.day);
  if (t.precision == Time::Precision::Day) return text;
  text += "T" + Two(t.hour) + ":" + Two(t.minute);
  if (t.precision == Time::Precision::Second) text += ":" + Two(t.second);
  return t.utc ? text + "Z" : text;
}

// Every line has all four columns, empty ones included, so the tabs stay in step. The unique fact
// is not written.
std::string Format(const Entry& entry) {
  return entry.type + "\t" + entry.size + "\t" + FormatTime(entry.time) + "\t" + entry.name + "\r\n";
}

// The offset is local time minus UTC. With 60, 2020-03-01 00:30 becomes 2020-02-29 23:30. A time
// already in UTC comes back unchanged, so a second call does no harm; so does a bare date, which
// has no time of day to shift.
Time ToUtc(Time local, int offsetMinutes) {
  if (local.utc || (local.precision != Time::Precision::Minute && local.precision != Time::Precision::Second))
    return local;
  const long long minutes = MinutesOf(local) - offsetMinutes;
  long long days = minutes / 1440, inDay = minutes % 1440;
  // Before 1970 the remainder is negative. Minute -30 gives day 0 and -30, corrected here to day
  // -1 and 1410, which is 23:30 on 1969-12-31.
  if (inDay < 0) {
    inDay += 1440;
    --days;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  // The seconds pass through as they are, because the offset is in whole minutes.
  const Time shifted = MakeTime(local.precision, true, year, month, day, static_cast<int>(inDay / 60),
                                static_cast<int>(inDay % 60), local.second);
  // Shifted past year 1 or 9999: keep what the server said.
  return shifted.precision == Time::Precision::None ? local : shifted;
}

// Takes "213 20200102030405", 18 characters at the least, with an optional fraction that is
// dropped. On false, utc is left as it was.
bool ParseMdtmReply(const std::string& reply, Time& utc) {
  if (reply.size() < 18 || reply.compare(0, 4, "213 ") != 0) return false;
  const std::string value = reply.substr(4);
  size_t end = 14;
  if (value.size() > 14 && value[14] == '.') {
    end = 15;
    while (end < value.size() && IsDigit(value[end])) ++end;
  }
  // Only a blank or the end may follow the digits; a longer run of digits or trailing letters
  // rejects the reply instead of being cut to fit.
  if (end != value.size() && value[end] != ' ') return false;
  const Time t = MakeTime(Time::Precision::Second, true, Number(value, 0, 4), Number(value, 4, 2),
                          Number(value, 6, 2), Number(value, 8, 2), Number(value, 10, 2), Number(value, 12, 2));
  if (t.precision == Time::Precision::None) return false;
  utc = t;
  return true;
}

// Derives the server's zone from two times of the same file. Listed 14:04 against 12:04:30 UTC is
// a difference of 120 minutes, which becomes the offset. The listed time must have Minute
// precision, since a bare date says nothing about the zone.
bool OffsetBetween(const Time& listed, const Time& mdtm, int& offsetMinutes) {
  if (listed.utc || listed.precision != Time::Precision::Minute || !mdtm.utc ||
      mdtm.precision != Time::Precision::Second)
    return false;
  const long long difference = MinutesOf(listed) - MinutesOf(mdtm);
  // Rounds to the nearest quarter of an hour; the 7 carries the sign of the difference because
  // division cuts towards zero. 119 gives 126 / 15 = 8 quarters, or 120, one minute off and
  // accepted; 125 also gives 120 but is five off and refused.
  const long long quarters = (difference >= 0 ? difference + 7 : difference - 7) / 15;
  const long long offset = quarters * 15;
  if (offset < -12 * 60 || offset > 14 * 60) return false;
  // A file changed between the two, or a server that rounds its minutes.
  if (difference - offset > 1 || offset - difference > 1) return false;
  offsetMinutes = static_cast<int>(offset);
  return true;
}

// Returns false for a line that is not in MLSD form and leaves entry alone. skip has a meaning
// only when the result is true.
bool ParseMlsdLine(const std::string& line, Entry& entry, bool& skip) {
  skip = false;
  // The facts end at the first blank; the name is everything after it.
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || blank + 1 >= line.size()) return false;
  const std::string facts = line.substr(0, blank);
  // The closing ";" is what tells facts from ordinary text: "Hello world" is refused here.
  if (facts.empty() || facts.back() != ';') return false;
  Entry parsed{"?", "", {}, line.substr(blank + 1), ""};
  bool anyFact = false;
  size_t start = 0;
  while (start < facts.size()) {
    size_t end = facts.find(';', start);
    if (end == std::string::npos) end = facts.size();
    const std::string fact = facts.substr(start, end - start);
    start = end + 1;
    const size_t eq = fact.find('=');
    // One malformed fact, even the empty one in ";;", rejects the whole line rather than giving an
    // entry built from part of it.
    if (eq == std::string::npos || eq == 0) return false;
    anyFact = true;
    const std::string key = LowerText(fact.substr(0, eq));
    const std::string value = fact.substr(eq + 1);
    const std::string lowerValue = LowerText(value);
    if (key == "type") {
      if (lowerValue == "file")
        parsed.type = "file";
      else if (lowerValue == "dir")
        parsed.type = "dir";
      else if (lowerValue == "cdir" || lowerValue == "pdir") {
        // Not an entry; the caller may still read the directory's facts.
        skip = true;
        parsed.type = lowerValue;
      }
      else if (lowerValue.rfind("os.unix=slink", 0) == 0 || lowerValue == "os.unix=symlink")
        parsed.type = "link";
    } else if ((key == "size" || key == "sizd") && AllDigits(value)) {
      // "size" wins over "sizd" in either order: it overwrites an earlier value, while "sizd" only
      // fills an empty one.
      if (key == "size" || parsed.size.empty()) parsed.size = value;
    } else if (key == "unique") {
      parsed.unique = value;
    } else if (key == "modify" && value.size() >= 14) {
      // UTC by definition; a fraction of a second is dropped.
      if (value.size() == 14 || value[14] == '.')
        parsed.time = MakeTime(Time::Precision::Second, true, Number(value, 0, 4), Number(value, 4, 2),
                               Number(value, 6, 2), Number(value, 8, 2), Number(value, 10, 2), Number(value, 12, 2));
    }
  }
  if (!anyFact) return false;
  entry = parsed;
  return true;
}

// Each line is tried on its own, so the two layouts may be mixed in one listing. DOS lines carry
// their year and need no current date.
bool ParseListLine(const std::string& line, int nowYear, int nowMonth, Entry& entry) {
  return ParseUnix(line, nowYear, nowMonth, entry) || ParseDos(line, entry);
}

// False means the line stands for no entry: the directory itself, its parent or a total line. A
// line that fails to parse still returns true, with the text as its name.
bool EntryOfLine(Style style, const std::string& line, int nowYear, int nowMonth, Entry& entry) {
  if (style == Style::Mlsd) {
    bool skip = false;
    if (!ParseMlsdLine(line, entry, skip)) {
      entry = Unparsed(line);
      return true;
    }
    return !skip;
  }
  if (IsTotalLine(line)) return false;
  if (!ParseListLine(line, nowYear, nowMonth, entry)) entry = Unparsed(line);
  return true;
}

// A line may span any number of calls: its start waits in m_line until an LF arrives. take
// receives a reference to that buffer, which is cleared right after, so it must copy what it wants
// to keep.
void LineSplitter::Feed(const char* data, size_t size, const std::function<void(const std::string&)>& take) {
  const char* const end = data + size;
  while (data < end) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    const char* stop = lf ? lf : end;
    // Bytes past kMaxLine are dropped up to the next LF, so a huge line is cut short instead of
    // growing the buffer, and the line after it starts clean.
    const size_t room = m_line.size() < kMaxLine ? kMaxLine - m_line.size() : 0;
    m_line.append(data, std::min(room, static_cast<size_t>(stop - data)));
    if (!lf) return;
    Emit(take);
    data = lf + 1;
  }
}

// Needed after the last Feed, or a final line without an LF would be lost. With nothing pending it
// delivers nothing.
void LineSplitter::Finish(const std::function<void(const std::string&)>& take) { Emit(take); }

void LineSplitter::Emit(const std::function<void(const std::string&)>& take) {
  // The CR is removed here and not in Feed, because it may have come in an earlier chunk than its
  // LF.
  if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
  if (!m_line.empty()) take(m_line);
  m_line.clear();
}

// The zeros are never used: only the List style has to infer a year.
std::vector<Entry> ReadMlsd(const std::string& raw) { return Read(Style::Mlsd, raw, 0, 0); }

std::vector<Entry> ReadList(const std::string& raw, int nowYear, int nowMonth) {
  return Read(Style::List, raw, nowYear, nowMonth);
}

std::vector<Entry> Read(Style style, const std::string& raw, int nowYear, int nowMonth) {
  std::vector<Entry> entries;
  LineSplitter lines;
  auto take = [&](const std::string& line) {
    // A new entry for each line, since the Unix and DOS parsers do not set every field and would
    // otherwise leave values from the line before.
    Entry entry;
    if (EntryOfLine(style, line, nowYear, nowMonth, entry)) entries.push_back(std::move(entry));
  };
  lines.Feed(raw.data(), raw.size(), take);
  lines.Finish(take);
  return entries;
}

std::string Format(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& entry : entries) out += Format(entry);
  return out;
}

// Bare names have no columns to parse; this only drops empty lines and ends the others with CR LF.
std::string FromNlst(const std::string& raw) {
  std::string out;
  for (const std::string& line : Lines(raw)) out += line + "\r\n";
  return out;
}

std::string FromMlsd(const std::string& raw) { return Format(ReadMlsd(raw)); }

std::string FromList(const std::string& raw, int nowYear, int nowMonth) {
  return Format(ReadList(raw, nowYear, nowMonth));
}

// Here the times are moved to UTC before formatting, so those with a time of day gain a "Z"; bare
// dates stay as listed.
std::string FromList(const std::string& raw, int nowYear, int nowMonth, int offsetMinutes) {
  std::vector<Entry> entries = ReadList(raw, nowYear, nowMonth);
  for (Entry& entry : entries) entry.time = ToUtc(entry.time, offsetMinutes);
  return Format(entries);
}

namespace {

// The position in this table is the code stored in a record. Add writes it through TypeCode and
// Reader::Next looks it up again, so both depend on the order.
const char* const kTypes[] = {"file", "dir", "link", "?"};

long long TypeCode(const std::string& type) {
  for (long long i = 0; i < 3; ++i)
    if (type == kTypes[i]) return i;
  // Any type outside the first three is stored as 3 and reads back as "?".
  return 3;
}

}  // namespace

// The order of the fields is the record's format: Reader::Next must read them in exactly this
// order. Precision and the utc flag share one number, taken apart there with / 2 and % 2.
void Spooled::Add(const Entry& entry) {
  RecordWriter record;
  const Time& t = entry.time;
  record.Number(TypeCode(entry.type))
      .Text(entry.size)
      .Number(static_cast<long long>(t.precision) * 2 + (t.utc ? 1 : 0))
      .Number(t.year)
      .Number(t.month)
      .Number(t.day)
      .Number(t.hour)
      .Number(t.minute)
      .Number(t.second)
      .Text(entry.name)
      .Text(entry.unique);
  // FNV-1a over each record, as listed (before any shift).
  for (unsigned char c : record.Record()) m_fingerprint = (m_fingerprint ^ c) * 1099511628211ULL;
  m_entries.Push(record.Record());
  // Keeps the first file whose time OffsetBetween can use as its listed side: Minute precision and
  // not yet in UTC.
  if (!m_hasSample && entry.type == "file" && t.precision == Time::Precision::Minute && !t.utc) {
    m_hasSample = true;
    m_sample = entry;
  }
}

// Changes no stored record, so it may follow the last Add and leaves the fingerprint as it was. A
// second call replaces the offset instead of adding to it.
void Spooled::ShiftTimes(int offsetMinutes) {
  m_shift = true;
  m_offsetMinutes = offsetMinutes;
}

// Returns false both at the end of the records and for one that does not decode; in the second
// case entry may be partly overwritten. The type is checked against 0 to 3 before it indexes
// kTypes.
bool Spooled::Reader::Next(Entry& entry) {
  if (!m_records.Next(m_record)) return false;
  RecordReader fields(m_record);
  long long type = 0, stamp = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!fields.Number(type) || !fields.Text(entry.size) || !fields.Number(stamp) || !fields.Number(year) ||
      !fields.Number(month) || !fields.Number(day) || !fields.Number(hour) || !fields.Number(minute) ||
      !fields.Number(second) || !fields.Text(entry.name) || !fields.Text(entry.unique) || type < 0 || type > 3)
    return false;
  entry.type = kTypes[type];
  Time& t = entry.time;
  t.precision = static_cast<Time::Precision>(stamp / 2);
  t.utc = stamp % 2 != 0;
  t.year = static_cast<int>(year);
  t.month = static_cast<int>(month);
  t.day = static_cast<int>(day);
  t.hour = static_cast<int>(hour);
  t.minute = static_cast<int>(minute);
  t.second = static_cast<int>(second);
  // The shift is looked up at each call, so it affects records read after ShiftTimes even through
  // a reader that already exists.
  if (m_listing.m_shift) t = ToUtc(t, m_listing.m_offsetMinutes);
  return true;
}

}  // namespace listing
