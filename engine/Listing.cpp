#include "engine/Listing.h"

#include <cstddef>
#include <vector>

namespace listing {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

// The value of s[from, from + count), which must be digits; -1 otherwise.
int Number(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return -1;
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (!IsDigit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

std::string Two(int n) { return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10); }

int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return days[month - 1];
}

// "" when the parts make no time of day on a real date.
std::string Stamp(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return "";
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return "";
  std::string y = std::to_string(year);
  while (y.size() < 4) y.insert(0, "0");
  return y + "-" + Two(month) + "-" + Two(day) + "T" + Two(hour) + ":" + Two(minute) + ":" + Two(second) + "Z";
}

// Lines without their LF or CR LF; empty ones dropped.
std::vector<std::string> Lines(const std::string& raw) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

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

int MonthOf(const std::string& word) {
  static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() != 3) return 0;
  const std::string lower = LowerText(word);
  for (int m = 0; m < 12; ++m)
    if (lower == names[m]) return m + 1;
  return 0;
}

bool IsUnixMode(const std::string& mode) {
  if (mode.size() < 10 || mode.size() > 11) return false;
  if (std::string("-dlbcpsD").find(mode[0]) == std::string::npos) return false;
  for (size_t i = 1; i < 10; ++i)
    if (std::string("rwxsStTlL-").find(mode[i]) == std::string::npos) return false;
  return mode.size() == 10 || std::string("+.@").find(mode[10]) != std::string::npos;
}

std::string UnixType(char c) {
  switch (c) {
    case '-': return "file";
    case 'd': return "dir";
    case 'l': return "link";
    default: return "?";
  }
}

bool ParseUnix(const std::string& line, int nowYear, int nowMonth, Entry& entry) {
  const std::vector<Token> t = Tokens(line);
  if (t.size() < 5) return false;
  auto text = [&](size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  if (!IsUnixMode(text(0))) return false;
  // The size is the number just before the date; owner and group vary
  // (either may be missing), so the date is what is looked for.
  for (size_t m = 2; m + 2 < t.size(); ++m) {
    const std::string size = text(m - 1);
    if (!AllDigits(size)) continue;
    std::string stamp;
    size_t last;  // the token the name follows
    const std::string w = text(m);
    if (int month = MonthOf(w); month != 0) {
      const std::string dayText = text(m + 1), when = text(m + 2);
      if (!AllDigits(dayText) || dayText.size() > 2) continue;
      const int day = Number(dayText, 0, dayText.size());
      if (when.size() == 5 && when[2] == ':') {
        const int hour = Number(when, 0, 2), minute = Number(when, 3, 2);
        if (hour < 0 || minute < 0) continue;
        // ls shows a time instead of a year for the recent past.
        const int year = month > nowMonth + 1 ? nowYear - 1 : nowYear;
        stamp = Stamp(year, month, day, hour, minute, 0);
      } else if (when.size() == 4 && AllDigits(when)) {
        stamp = Stamp(Number(when, 0, 4), month, day, 0, 0, 0);
      } else {
        continue;
      }
      last = m + 2;
    } else if (w.size() == 10 && w[4] == '-' && w[7] == '-') {
      const std::string when = text(m + 1);
      const int y = Number(w, 0, 4), mo = Number(w, 5, 2), d = Number(w, 8, 2);
      if (y < 0 || mo < 0 || d < 0 || when.size() != 5 || when[2] != ':') continue;
      const int hour = Number(when, 0, 2), minute = Number(when, 3, 2);
      if (hour < 0 || minute < 0) continue;
      stamp = Stamp(y, mo, d, hour, minute, 0);
      last = m + 1;
    } else {
      continue;
    }
    if (stamp.empty()) continue;
    // Exactly one blank separates the date from the name, which keeps any
    // blanks of its own.
    const size_t nameStart = t[last].end + 1;
    if (nameStart >= line.size()) return false;
    std::string name = line.substr(nameStart);
    entry.type = UnixType(line[0]);
    if (entry.type == "link") {
      const size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos && arrow > 0) name.erase(arrow);
    }
    entry.size = size;
    entry.time = stamp;
    entry.name = name;
    return true;
  }
  return false;
}

bool ParseDos(const std::string& line, Entry& entry) {
  const std::vector<Token> t = Tokens(line);
  if (t.size() < 4) return false;
  auto text = [&](size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  const std::string date = text(0), when = text(1), what = text(2);
  if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-') return false;
  const int month = Number(date, 0, 2), day = Number(date, 3, 2);
  int year = Number(date, 6, date.size() - 6);
  if (month < 0 || day < 0 || year < 0) return false;
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  if (when.size() != 5 && when.size() != 7) return false;
  int hour = Number(when, 0, 2), minute = Number(when, 3, 2);
  if (when[2] != ':' || hour < 0 || minute < 0) return false;
  if (when.size() == 7) {
    const std::string half = LowerText(when.substr(5));
    if ((half != "am" && half != "pm") || hour < 1 || hour > 12) return false;
    hour = hour % 12 + (half == "pm" ? 12 : 0);
  }
  const std::string stamp = Stamp(year, month, day, hour, minute, 0);
  if (stamp.empty()) return false;
  if (LowerText(what) == "<dir>") {
    entry.type = "dir";
    entry.size.clear();
  } else if (AllDigits(what)) {
    entry.type = "file";
    entry.size = what;
  } else {
    return false;
  }
  entry.time = stamp;
  entry.name = line.substr(t[3].begin);
  return true;
}

bool IsTotalLine(const std::string& line) {
  const std::vector<Token> t = Tokens(line);
  return t.size() == 2 && LowerText(line.substr(t[0].begin, t[0].end - t[0].begin)) == "total" &&
         AllDigits(line.substr(t[1].begin, t[1].end - t[1].begin));
}

std::string Unparsed(const std::string& line) { return Format(Entry{"?", "", "", line}); }

}  // namespace

std::string Format(const Entry& entry) {
  return entry.type + "\t" + entry.size + "\t" + entry.time + "\t" + entry.name + "\r\n";
}

bool ParseMlsdLine(const std::string& line, Entry& entry, bool& skip) {
  skip = false;
  // The facts end at the first blank; the name is everything after it.
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || blank + 1 >= line.size()) return false;
  const std::string facts = line.substr(0, blank);
  if (facts.empty() || facts.back() != ';') return false;
  Entry parsed{"?", "", "", line.substr(blank + 1)};
  bool anyFact = false;
  size_t start = 0;
  while (start < facts.size()) {
    size_t end = facts.find(';', start);
    if (end == std::string::npos) end = facts.size();
    const std::string fact = facts.substr(start, end - start);
    start = end + 1;
    const size_t eq = fact.find('=');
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
      else if (lowerValue == "cdir" || lowerValue == "pdir")
        skip = true;
      else if (lowerValue.rfind("os.unix=slink", 0) == 0 || lowerValue == "os.unix=symlink")
        parsed.type = "link";
    } else if ((key == "size" || key == "sizd") && AllDigits(value)) {
      if (key == "size" || parsed.size.empty()) parsed.size = value;
    } else if (key == "modify" && value.size() >= 14) {
      // UTC by definition; a fraction of a second is dropped.
      if (value.size() == 14 || value[14] == '.')
        parsed.time = Stamp(Number(value, 0, 4), Number(value, 4, 2), Number(value, 6, 2), Number(value, 8, 2),
                            Number(value, 10, 2), Number(value, 12, 2));
    }
  }
  if (!anyFact) return false;
  entry = parsed;
  return true;
}

bool ParseListLine(const std::string& line, int nowYear, int nowMonth, Entry& entry) {
  return ParseUnix(line, nowYear, nowMonth, entry) || ParseDos(line, entry);
}

std::string FromNlst(const std::string& raw) {
  std::string out;
  for (const std::string& line : Lines(raw)) out += line + "\r\n";
  return out;
}

std::string FromMlsd(const std::string& raw) {
  std::string out;
  for (const std::string& line : Lines(raw)) {
    Entry entry;
    bool skip = false;
    if (!ParseMlsdLine(line, entry, skip))
      out += Unparsed(line);
    else if (!skip)
      out += Format(entry);
  }
  return out;
}

std::string FromList(const std::string& raw, int nowYear, int nowMonth) {
  std::string out;
  for (const std::string& line : Lines(raw)) {
    if (IsTotalLine(line)) continue;
    Entry entry;
    out += ParseListLine(line, nowYear, nowMonth, entry) ? Format(entry) : Unparsed(line);
  }
  return out;
}

}  // namespace listing
