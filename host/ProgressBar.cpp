/*
 * Formats transfer progress as one line of text and decides when it is redrawn. Update takes a
 * report, averages the rate since m_started and wraps ProgressLine's text in a carriage return and
 * blanks, behind the batch count that FileDone builds up. Nothing here writes to the terminal: the
 * caller must output each returned string, since m_shown already counts it as drawn.
 */
#include "host/ProgressBar.h"

#include <cstdio>

namespace host {
namespace {

std::string Bytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", n);
  else
    std::snprintf(text, sizeof text, "%.2f %s", n, kUnits[unit]);
  return text;
}

std::string Duration(double seconds) {
  // Rounds to the nearest second, so 59.6 becomes 60 and prints as "1:00".
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

std::string ProgressLine(const std::string& name, double done, double total, double rate, int width) {
  std::string tail = "  " + Bytes(done);
  const bool known = total >= 0;
  if (known) {
    tail += " / " + Bytes(total);
    // A zero total counts as complete, which also avoids dividing by zero.
    int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    // Never 100% before the last byte.
    if (done < total && percent > 99) percent = 99;
    tail += "  " + std::to_string(percent) + "%";
  }
  if (rate > 0) {
    tail += "  " + Bytes(rate) + "/s";
    if (known && total >= done) tail += "  " + Duration((total - done) / rate) + " left";
  }
  const size_t room = static_cast<size_t>(width > 1 ? width - 1 : 0);
  if (tail.size() >= room) return tail.substr(0, room);
  // A name too long keeps its end, where the file's own name is.
  std::string shown = name;
  if (shown.size() + tail.size() > room) shown = "..." + shown.substr(shown.size() + tail.size() + 3 - room);
  if (shown.size() + tail.size() > room) shown.clear();
  return shown + tail;
}

std::string ProgressBar::Update(const std::string& file, double done, double total, Clock::time_point now) {
  const bool fresh = !m_drawnOnce || file != m_file || done == 0;
  if (fresh) {
    m_file = file;
    if (done == 0 || !m_drawnOnce) m_started = now;
  }
  // A skipped report has still updated m_file and m_started above, so the next redraw's rate
  // covers the skipped time.
  if ((!fresh || m_files > 0) && m_drawnOnce && now - m_drawn < kMinRedraw) return "";
  const double seconds = std::chrono::duration<double>(now - m_started).count();
  // In the first 50 ms the rate stays 0, which makes ProgressLine omit both rate and time left.
  const double rate = seconds > 0.05 ? done / seconds : 0;
  const std::string prefix =
      m_files > 0 ? std::to_string(m_files) + (m_files == 1 ? " file, " : " files, ") + Bytes(m_batchBytes) + "  " : "";
  // With width 80 and the 22-character prefix "12 files, 192.00 KiB  ", room is 58; ProgressLine
  // returns at most 57, 79 in all. A room of 20 or less drops the prefix.
  const int room = m_width - static_cast<int>(prefix.size());
  const std::string line = room > 20 ? prefix + ProgressLine(file, done, total, rate, room)
                                     : ProgressLine(file, done, total, rate, m_width);
  std::string out = "\r" + line;
  // Blanks over what the longer line before left.
  if (line.size() < m_shown) out += std::string(m_shown - line.size(), ' ');
  // Keeps the longest length drawn since the last wipe, so Clear blanks every column used.
  m_shown = line.size() > m_shown ? line.size() : m_shown;
  m_drawn = now;
  m_drawnOnce = true;
  return out;
}

void ProgressBar::FileDone(double bytes) {
  ++m_files;
  m_batchBytes += bytes;
}

std::string ProgressBar::Clear() {
  m_files = 0;
  m_batchBytes = 0;
  if (m_shown == 0) return "";
  std::string out = "\r" + std::string(m_shown, ' ') + "\r";
  m_shown = 0;
  m_drawnOnce = false;
  return out;
}

}  // namespace host
