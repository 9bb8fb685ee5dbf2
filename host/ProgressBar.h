// The one-line progress display of velkftp on a terminal: what one line
// says for a transfer at a given moment, and when it is redrawn.
#pragma once

#include <chrono>
#include <string>

namespace host {

// "name  1.50 MiB / 3.00 MiB  50%  4.00 MiB/s  0:01 left", or without a
// total "name  1.50 MiB  4.00 MiB/s". rate in bytes a second (0: not yet
// known, left out); the time left only when the total and the rate are
// known. At most width - 1 characters (the last column stays free, so the
// terminal never wraps): the name gives way first, from its start.
std::string ProgressLine(const std::string& name, double done, double total, double rate, int width);

// Turns progress reports into terminal output: the line drawn over itself
// with a carriage return, at most every kMinRedraw (a new file's first
// report always draws), and blanks to wipe it. Plain characters only, so
// any terminal shows it.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinRedraw{200};

  explicit ProgressBar(int width) : m_width(width < 20 ? 20 : width) {}

  // What to write now for this report: a redraw, or "" when too soon.
  std::string Update(const std::string& file, double done, double total, Clock::time_point now);
  // One file of a batch is done (bytes moved): from now on the line starts
  // with the batch's count so far, "12 files, 192.00 KiB  ", and a new
  // file no longer forces a redraw (a batch of small files would redraw
  // for each).
  void FileDone(double bytes);
  // What wipes the line and returns to its start; "" when nothing is drawn.
  // The batch's count starts again.
  std::string Clear();

 private:
  int m_width;
  std::string m_file;
  Clock::time_point m_started{};
  Clock::time_point m_drawn{};
  bool m_drawnOnce = false;
  size_t m_shown = 0;  // length of the line on screen; 0: none
  long long m_files = 0;
  double m_batchBytes = 0;
};

}  // namespace host
