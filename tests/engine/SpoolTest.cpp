// Records kept out of memory: the spool's queue and whole reading across
// the move into its scratch file, and a listing read in pieces as a data
// connection delivers it.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/Listing.h"
#include "engine/Spool.h"

namespace {

std::string RecordOf(int i) { return std::string(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26)) + std::to_string(i); }

TEST(Spool, AQueueBeyondMemoryComesBackInOrder) {
  // 1 KiB in memory: most of the records go through the file.
  Spool spool(1024);
  std::deque<std::string> expected;
  int pushed = 0;
  std::string record;
  // Pushes and pops interleaved, the queue emptied twice on the way (its
  // file then used again from the start).
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2000; ++i) {
      spool.Push(RecordOf(pushed));
      expected.push_back(RecordOf(pushed++));
      if (i % 3 == 0) {
        ASSERT_TRUE(spool.Pop(record));
        ASSERT_EQ(record, expected.front());
        expected.pop_front();
      }
    }
    EXPECT_TRUE(spool.Spilled());
    EXPECT_EQ(spool.Size(), expected.size());
    while (!expected.empty()) {
      ASSERT_TRUE(spool.Pop(record));
      ASSERT_EQ(record, expected.front());
      expected.pop_front();
    }
    EXPECT_TRUE(spool.Empty());
    EXPECT_FALSE(spool.Pop(record));
  }
  spool.Push("");
  ASSERT_TRUE(spool.Pop(record));
  EXPECT_EQ(record, "");
}

TEST(Spool, ReadWholeFromTheStartAfterAMoveAndEachWhereItLies) {
  Spool first(512);
  std::vector<long long> offsets;
  for (int i = 0; i < 500; ++i) offsets.push_back(first.Push(RecordOf(i)));
  Spool spool(std::move(first));
  EXPECT_TRUE(first.Empty());
  for (int pass = 0; pass < 2; ++pass) {
    Spool::Reader reader(spool);
    std::string record;
    int i = 0;
    while (reader.Next(record)) ASSERT_EQ(record, RecordOf(i++));
    EXPECT_EQ(i, 500);
  }
  // Every record where it lies, in no order, while a whole reading goes on.
  std::string record, inOrder;
  Spool::Reader reader(spool);
  for (int k = 0; k < 500; ++k) {
    const int i = k * 193 % 500;
    ASSERT_TRUE(spool.ReadAt(offsets[static_cast<size_t>(i)], record));
    EXPECT_EQ(record, RecordOf(i));
    ASSERT_EQ(reader.At(), offsets[static_cast<size_t>(k)]);
    ASSERT_TRUE(reader.Next(inOrder));
    EXPECT_EQ(inOrder, RecordOf(k));
  }
  RecordWriter fields;
  fields.Number(-1).Number(1LL << 62).Text(std::string("a\0b", 3)).Number(0);
  long long a = 0, b = 0, c = 7, missing = 0;
  std::string text;
  // Read as the wrong field, the huge number is a length past the end.
  RecordReader back(fields.Record());
  EXPECT_TRUE(back.Number(a));
  EXPECT_FALSE(back.Text(text));
  RecordReader again(fields.Record());
  ASSERT_TRUE(again.Number(a) && again.Number(b) && again.Text(text) && again.Number(c));
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, 1LL << 62);
  EXPECT_EQ(text, std::string("a\0b", 3));
  EXPECT_EQ(c, 0);
  EXPECT_FALSE(again.Number(missing));
}

TEST(SpooledListing, PiecesOfAnySizeGiveTheWholeListingsEntries) {
  std::string raw = "total 8\r\n";
  for (int i = 0; i < 3000; ++i)
    raw += "-rw-r--r-- 1 u g " + std::to_string(i) + " Jan  2 03:04 file " + std::to_string(i) + ".dat\r\n";
  raw += "drwxr-xr-x 2 u g 4096 Jan  1  2020 sub\nsomething odd";
  const std::string whole = listing::FromList(raw, 2026, 6);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, raw.size()}) {
    listing::Spooled entries;
    listing::LineSplitter lines;
    auto add = [&](const std::string& line) {
      listing::Entry entry;
      if (listing::EntryOfLine(listing::Style::List, line, 2026, 6, entry)) entries.Add(entry);
    };
    for (size_t at = 0; at < raw.size(); at += piece) lines.Feed(raw.data() + at, std::min(piece, raw.size() - at), add);
    lines.Finish(add);
    std::string formatted;
    listing::Spooled::Reader reader(entries);
    listing::Entry entry;
    while (reader.Next(entry)) formatted += listing::Format(entry);
    EXPECT_EQ(formatted, whole) << "pieces of " << piece;
    ASSERT_NE(entries.ClockSample(), nullptr);
    EXPECT_EQ(entries.ClockSample()->name, "file 0.dat");
  }
  // Shifted on reading: the server two hours ahead of UTC.
  listing::Spooled entries;
  listing::Entry entry;
  ASSERT_TRUE(listing::EntryOfLine(listing::Style::List, "-rw-r--r-- 1 u g 5 Jan  2 03:04 a", 2026, 6, entry));
  entries.Add(entry);
  entries.ShiftTimes(120);
  listing::Spooled::Reader reader(entries);
  ASSERT_TRUE(reader.Next(entry));
  EXPECT_EQ(listing::Format(entry), "file\t5\t2026-01-02T01:04Z\ta\r\n");
}

}  // namespace
