// What velkftp's progress line says and when it is redrawn.
#include <gtest/gtest.h>

#include <string>

#include "host/ProgressBar.h"

namespace {

using host::ProgressBar;
using host::ProgressLine;
using std::chrono::milliseconds;

TEST(ProgressLine, SaysWhatIsKnown) {
  const double MiB = 1024.0 * 1024.0;
  const struct {
    const char* name;
    double done, total, rate;
    int width;
    const char* line;
  } kCases[] = {
      {"big.bin", 1.5 * MiB, 3 * MiB, 2 * MiB, 80, "big.bin  1.50 MiB / 3.00 MiB  50%  2.00 MiB/s  0:01 left"},
      {"big.bin", 1.5 * MiB, -1, 2 * MiB, 80, "big.bin  1.50 MiB  2.00 MiB/s"},
      {"big.bin", 0, 3 * MiB, 0, 80, "big.bin  0 B / 3.00 MiB  0%"},
      {"e", 0, 0, 0, 80, "e  0 B / 0 B  100%"},
      // One byte short is not done yet.
      {"f", 1000 * MiB - 1, 1000 * MiB, 0, 80, "f  1000.00 MiB / 1000.00 MiB  99%"},
      {"slow", 512, 7200 * 1024.0, 1024, 80, "slow  512 B / 7.03 MiB  0%  1.00 KiB/s  2:00:00 left"},
      // Too long: the name gives way from its start, the last column stays free.
      {"a/long/directory/name/file.bin", 0, -1, 0, 30, "...rectory/name/file.bin  0 B"},
      {"name", 1.5 * MiB, 3 * MiB, 2 * MiB, 20, "  1.50 MiB / 3.00 M"},
  };
  for (const auto& c : kCases) {
    const std::string line = ProgressLine(c.name, c.done, c.total, c.rate, c.width);
    EXPECT_EQ(line, c.line) << c.name << " at width " << c.width;
    EXPECT_LT(line.size(), static_cast<size_t>(c.width));
  }
}

TEST(ProgressBar, RedrawsAtMostFiveTimesASecondAndWipesWhatItDrew) {
  ProgressBar bar(60);
  const ProgressBar::Clock::time_point t0{};
  const std::string first = bar.Update("a.bin", 0, 100, t0);
  EXPECT_EQ(first, "\ra.bin  0 B / 100 B  0%");
  EXPECT_EQ(bar.Update("a.bin", 10, 100, t0 + milliseconds(100)), "");
  const std::string second = bar.Update("a.bin", 50, 100, t0 + milliseconds(250));
  EXPECT_EQ(second.substr(0, 25), "\ra.bin  50 B / 100 B  50%");
  // Another file draws at once.
  const std::string other = bar.Update("b", 0, -1, t0 + milliseconds(260));
  ASSERT_FALSE(other.empty());
  // Blanks cover the longest line drawn, then the cursor is back at its start.
  const size_t longest = second.size() - 1;
  EXPECT_EQ(other, "\rb  0 B" + std::string(longest - 6, ' '));
  EXPECT_EQ(bar.Clear(), "\r" + std::string(longest, ' ') + "\r");
  EXPECT_EQ(bar.Clear(), "");
}

TEST(ProgressBar, ABatchShowsItsFilesAndBytesAndDoesNotRedrawForEachFile) {
  ProgressBar bar(80);
  const ProgressBar::Clock::time_point t0{};
  ASSERT_FALSE(bar.Update("d/a.bin", 0, 2048, t0).empty());
  bar.FileDone(2048);
  bar.FileDone(1024);
  // A new file within the redraw interval: not drawn.
  EXPECT_EQ(bar.Update("d/b.bin", 0, 100, t0 + milliseconds(50)), "");
  const std::string later = bar.Update("d/c.bin", 0, 100, t0 + milliseconds(250));
  EXPECT_EQ(later, "\r2 files, 3.00 KiB  d/c.bin  0 B / 100 B  0%") << later;
  // The count belongs to one call: wiped with the line.
  bar.Clear();
  EXPECT_EQ(bar.Update("e.bin", 0, 1, t0 + milliseconds(600)).substr(0, 6), "\re.bin");
}

}  // namespace
