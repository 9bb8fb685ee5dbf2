#include "engine/ProtocolLog.h"

#include <chrono>
#include <cstdio>

#include "platform/base/Ascii.h"
#include "platform/text/Text.h"

std::string CommandVerb(const std::string& line, size_t* verbEnd) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
  std::string verb;
  for (; i < line.size() && verb.size() < 16; ++i) {
    const char c = platform::AsciiUpper(line[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
    verb.push_back(c);
  }
  if (verbEnd != nullptr) *verbEnd = i;
  return verb;
}

void ProtocolLog::SetPath(const std::string& path) {
  m_file.Close();
  m_path = path;
  m_failed = false;
  m_note.clear();
}

std::string ProtocolLog::TakeNote() {
  std::string note;
  note.swap(m_note);
  return note;
}

std::string ProtocolLog::MaskSecrets(const std::string& line) {
  size_t end = 0;
  const std::string verb = CommandVerb(line, &end);
  // Whatever follows may be how a server finds the secret ("PASS\tx",
  // "PASS:x"): none of it is shown.
  if ((verb == "PASS" || verb == "ACCT") && end < line.size()) return line.substr(0, end) + " ****";
  return line;
}

std::string ProtocolLog::TimeStamp() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto days = floor<std::chrono::days>(now);
  const year_month_day date{days};
  const hh_mm_ss<milliseconds> time{now - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld.%03ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
  return text;
}

void ProtocolLog::Write(char mark, const std::string& text) {
  if (m_path.empty() || m_failed) return;
  // Once: the session goes on without a log, and LastError says so.
  auto fail = [&](const char* doing) {
    m_failed = true;
    m_note = std::string("cannot ") + doing + " the log file " + platform::LocalPathText(m_path) + ": " +
             m_file.Error() + " (the session goes on without a log)";
  };
  if (!m_file.IsOpen() && !m_file.Open(m_path)) return fail("open");
  // Control characters as \xHH: a reply can neither break a record nor
  // drive the terminal the log is shown on (velkftp --trace).
  if (!m_file.Append(TimeStamp() + " " + mark + " " + platform::EscapeControls(text, false) + "\n")) {
    fail("write");
    m_file.Close();
  }
}
