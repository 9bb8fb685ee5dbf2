/*
 * Checks how a byte stream is split into lines and how outgoing text is gathered into writes,
 * using a scripted stream held in memory. The reader tests feed chunks through Read and compare
 * what ReadString gives until it returns false. The writer tests look at the bytes that have
 * reached the stream before Flush, after it and after the destructor. The stream's read counter
 * shows how often the reader went back for more, and an index given at construction makes one call
 * throw.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/LineChannel.h"

using platform::LineReader;
using platform::LineWriter;
using platform::StreamError;

namespace {

// Hands out the given chunks one per Read (a chunk larger than the request
// is split), then reports the end; can be told to fail at the Nth call.
class ScriptedStream : public platform::ByteStream {
 public:
  explicit ScriptedStream(std::vector<std::string> chunks, int failAt = -1)
      : m_chunks(chunks.begin(), chunks.end()), m_failAt(failAt) {}

  // A chunk longer than size stays at the front with its remainder, so a 10,002-byte chunk can
  // take several calls. Returning 0 means the end, so an empty string among the chunks would end
  // the script early.
  size_t Read(void* data, size_t size) override {
    ++reads;
    // The index counts from 0 over Read and Write together, and it moves on even when the call
    // throws. With failAt 0 the first call fails and later ones work.
    if (m_failAt >= 0 && calls++ == m_failAt) throw StreamError("injected");
    if (m_chunks.empty()) return 0;
    std::string& front = m_chunks.front();
    size_t n = std::min(size, front.size());
    std::memcpy(data, front.data(), n);
    front.erase(0, n);
    if (front.empty()) m_chunks.pop_front();
    return n;
  }
  void Write(const void* data, size_t size) override {
    // The throw comes before the append, so a failed write leaves nothing in written.
    if (m_failAt >= 0 && calls++ == m_failAt) throw StreamError("injected");
    written.append(static_cast<const char*>(data), size);
    ++writes;
  }

  std::string written;
  int reads = 0;
  int writes = 0;
  int calls = 0;

 private:
  std::deque<std::string> m_chunks;
  int m_failAt;
};

std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadString(line)) lines.push_back(line);
  return lines;
}

// One script and the lines it must give; each chunk stands for what a single receive delivers at
// most.
struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

class LineReaderCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderCases, SplitsLinesAsTheProtocolReadsThem) {
  ScriptedStream stream(GetParam().chunks);
  LineReader reader(stream);
  EXPECT_EQ(ReadAll(reader), GetParam().lines);
  // The old text must be gone after a failed read, so that a caller cannot take the previous line
  // for a new one.
  std::string line = "stale";
  EXPECT_FALSE(reader.ReadString(line)) << "the end is reported again";
  EXPECT_EQ(line, "");
}

// The last argument names each test after its case, so the names must be unique and hold only
// letters, digits or underscores. NulBytesKept passes explicit lengths because a plain literal
// would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rules, LineReaderCases,
    ::testing::Values(
        LineCase{"CrLf", {"220 a\r\n230 b\r\n"}, {"220 a", "230 b"}},
        LineCase{"BareLf", {"220 a\n230 b\n"}, {"220 a", "230 b"}},
        // A CR ends the line and takes the next byte with it.
        LineCase{"LoneCrKeepsNextByte", {"AB\rCD\n"}, {"ABC", "D"}},
        LineCase{"CrAtEndOfStream", {"AB\r"}, {"AB"}},
        LineCase{"CrLfSplitAcrossReceives", {"220 a\r", "\n230 b\r\n"}, {"220 a", "230 b"}},
        LineCase{"OneBytePerReceive", {"2", "2", "0", " ", "x", "\r", "\n"}, {"220 x"}},
        LineCase{"CutLineReturnedOnce", {"220 a\r\n22"}, {"220 a", "22"}},
        LineCase{"EmptyLines", {"\r\n\n"}, {"", ""}},
        LineCase{"NulBytesKept", {std::string("2\0 x\r\n", 6)}, {std::string("2\0 x", 4)}},
        LineCase{"NothingAtAll", {}, {}}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST(LineReader, LineLongerThanTheBufferArrivesWhole) {
  std::string big(10000, 'x');
  ScriptedStream stream({big + "\r\n" + "200 ok\r\n"});
  LineReader reader(stream);
  EXPECT_EQ(ReadAll(reader), (std::vector<std::string>{big, "200 ok"}));
}

TEST(LineReader, OverlongLineIsCappedAndTheRestSkippedToItsEnd) {
  std::string huge(LineReader::kMaxStoredLine + 5000, 'y');
  ScriptedStream stream({huge + "\r\n200 next\r\n"});
  LineReader reader(stream);
  std::string line;
  ASSERT_TRUE(reader.ReadString(line));
  EXPECT_EQ(line.size(), LineReader::kMaxStoredLine);
  ASSERT_TRUE(reader.ReadString(line));
  EXPECT_EQ(line, "200 next") << "the protocol stays in step";
}

TEST(LineReader, RefillsWithOneReceiveAndKeepsTheRestBuffered) {
  ScriptedStream stream({"150 go\r\n226 done\r\n"});
  LineReader reader(stream);
  std::string line;
  ASSERT_TRUE(reader.ReadString(line));
  EXPECT_EQ(line, "150 go");
  EXPECT_EQ(stream.reads, 1);
  // The chunk has 18 bytes and "150 go" with its CR LF takes 8, so 10 are left. A count of 11
  // would mean that the LF was still waiting.
  EXPECT_EQ(reader.Buffered(), 10u);
  ASSERT_TRUE(reader.ReadString(line));
  EXPECT_EQ(line, "226 done");
  EXPECT_EQ(stream.reads, 1) << "second reply came from the buffer";
}

TEST(LineReader, StreamErrorPropagates) {
  ScriptedStream stream({"220 a\r\n"}, 0);
  LineReader reader(stream);
  std::string line;
  EXPECT_THROW(reader.ReadString(line), StreamError);
}

TEST(LineWriter, BuffersUntilFlushAndWritesFullBuffers) {
  ScriptedStream stream({});
  {
    LineWriter writer(stream);
    writer.WriteString("USER a\r\n");
    EXPECT_EQ(stream.written, "");
    writer.Flush();
    EXPECT_EQ(stream.written, "USER a\r\n");
    std::string big(LineWriter::kBufferSize * 2 + 10, 'z');
    writer.WriteString(big);
    // The 8 bytes flushed earlier plus two full buffers are out; the last 10 bytes of big stay
    // behind. With "tail" they make the 14 that the destructor writes.
    EXPECT_EQ(stream.written.size(), 8 + LineWriter::kBufferSize * 2);
    writer.WriteString("tail");
  }
  EXPECT_EQ(stream.written.size(), 8 + LineWriter::kBufferSize * 2 + 14) << "destructor writes out the rest";
}

TEST(LineWriter, FailedFlushDoesNotResendOldBytes) {
  ScriptedStream stream({}, 0);
  LineWriter writer(stream);
  writer.WriteString("QUIT\r\n");
  EXPECT_THROW(writer.Flush(), StreamError);
  writer.WriteString("NOOP\r\n");
  // The stream fails only once, so this flush succeeds, and bytes kept from the failed one would
  // show up ahead of NOOP.
  writer.Flush();
  EXPECT_EQ(stream.written, "NOOP\r\n");
}

}  // namespace
