#include "engine/ProtocolLog.h"

#include <chrono>
#include <cstdio>

#include "platform/text/Text.h"

namespace {

bool StartsWithVerb(const std::string& line, const char* verb) {
  size_t i = 0;
  for (; verb[i] != '\0'; ++i) {
    if (i >= line.size()) return false;
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != verb[i]) return false;
  }
  return i < line.size() && line[i] == ' ';
}

}  // namespace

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
  for (const char* verb : {"PASS", "ACCT"})
    if (StartsWithVerb(line, verb)) return line.substr(0, 4) + " ****";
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
