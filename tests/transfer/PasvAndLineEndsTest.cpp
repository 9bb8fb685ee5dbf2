// The pure pieces of a transfer: reading the PASV reply, writing the PORT
// argument, and ASCII line-end conversion across chunk boundaries.
#include <gtest/gtest.h>

#include <string>

#include "engine/LineEnds.h"
#include "engine/PasvReply.h"

namespace {

// Checks the text and byte handling of a transfer with literal inputs alone; no socket or server
// takes part. PASV replies run as a parameterized table, while the other formats loop over local
// tables and name the failing row in the message. Both reply parsers are held to one rule: a
// refused reply leaves the output variables as they were. The line-end tests share a helper that
// feeds one converter piece by piece and then finishes it, because a CR at the end of one piece
// can only be judged by what follows.
struct PasvCase {
  const char* name;
  std::string line;
  bool parsed;
  std::string address;
  int port;
};
// GoogleTest finds this overload by argument type and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const PasvCase& c, std::ostream* os) { *os << c.name; }


class PasvCases : public ::testing::TestWithParam<PasvCase> {};

TEST_P(PasvCases, Parses) {
  const PasvCase& c = GetParam();
  std::string address = "untouched";
  // No row expects this value or the address above, so finding them unchanged proves the parser
  // wrote nothing.
  int port = -12345;
  EXPECT_EQ(ParsePasvReply(c.line, address, port), c.parsed);
  if (c.parsed) {
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port, c.port);
  } else {
    EXPECT_EQ(address, "untouched");
    EXPECT_EQ(port, -12345);
  }
}

// The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001. Only a missing
// parenthesis makes a reply fail; empty or misplaced contents still count as parsed, with an empty
// address and port 0. Numbers are not range checked, so 300 and -1 give 76799, and a caller can't
// take a parsed port as valid.
INSTANTIATE_TEST_SUITE_P(
    Reply, PasvCases,
    ::testing::Values(
        PasvCase{"Usual", "227 Entering Passive Mode (192,168,1,2,19,137).", true, "192.168.1.2", 5001},
        PasvCase{"LowerCaseAndTextAfter", "227 Entering passive mode (127,0,0,1,4,1). more (9,9)", true,
                 "127.0.0.1", 1025},
        PasvCase{"BlanksKeptInAddress", "227 (10, 0, 0, 1, 4, 1)", true, "10. 0. 0. 1", 1025},
        PasvCase{"TabsBeforeDigits", "227 (1,2,3,4,\t1,\t0)", true, "1.2.3.4", 256},
        PasvCase{"CloseBeforeOpen", "227 ) then (1,2,3,4,5,6)", true, "", 0},
        PasvCase{"NoCommas", "227 (77)", true, "", 77},
        PasvCase{"OneComma", "227 (3,77)", true, "", 3 * 256 + 77},
        PasvCase{"Empty", "227 ()", true, "", 0},
        PasvCase{"NoDigits", "227 (a,b,c,d,x,y)", true, "a.b.c.d", 0},
        PasvCase{"NoRangeCheck", "227 (1,2,3,4,300,-1)", true, "1.2.3.4", 300 * 256 - 1},
        PasvCase{"SignAndTrailingJunk", "227 (1,2,3,4,+2x,7y)", true, "1.2.3.4", 2 * 256 + 7},
        PasvCase{"NoOpen", "227 Entering Passive Mode 1,2,3,4,5,6)", false, "", 0},
        PasvCase{"NoClose", "227 Entering Passive Mode (1,2,3,4,5,6", false, "", 0},
        PasvCase{"Neither", "227 =1,2,3,4,5,6", false, "", 0},
        PasvCase{"EmptyLine", "", false, "", 0}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

// The port is split into high and low byte: 4660 = 18 * 256 + 52. Ports below 256 still get their
// high byte, written as 0, so six numbers come out.
TEST(PortArgument, SixNumbers) {
  const struct {
    const char* address;
    unsigned port;
    const char* text;
  } cases[] = {
      {"10.0.0.5", 4660, "10,0,0,5,18,52"}, {"127.0.0.1", 1025, "127,0,0,1,4,1"},
      {"127.0.0.1", 256, "127,0,0,1,1,0"},  {"127.0.0.1", 255, "127,0,0,1,0,255"},
      {"1.2.3.4", 65535, "1,2,3,4,255,255"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPortArgument(c.address, c.port), c.text) << c.address << ":" << c.port;
}

// Unlike the PASV parser, this one checks the range: 65535 passes, 0 and 65536 are refused. The
// delimiter need not be a bar, as the row with exclamation marks shows.
TEST(ExtendedReplies, EpsvPortAndEprtArgument) {
  const struct {
    const char* line;
    bool parses;
    int port;
  } cases[] = {
      {"229 Entering extended passive mode (|||6446|).", true, 6446},
      {"229 ok (!!!1!)", true, 1},
      {"229 ok (|||65535|)", true, 65535},
      {"229 ok (|||65536|)", false, 0},
      {"229 ok (|||0|)", false, 0},
      {"229 ok (|||12a|)", false, 0},
      {"229 ok (|||6446)", false, 0},
      {"229 ok (||6446|)", false, 0},
      {"229 ok (|2|::1|6446|)", false, 0},  // that is EPRT's form, not a reply's
      {"229 ok (1116446|)", false, 0},
      {"229 no parentheses", false, 0},
      {"229 (|||", false, 0},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a refused reply can't pass on a port left by the row before.
    int port = -7;
    EXPECT_EQ(ParseEpsvReply(c.line, port), c.parses) << c.line;
    EXPECT_EQ(port, c.parses ? c.port : -7) << c.line;
  }
  // The last argument picks the family number in the first field: 2 when true, 1 when false.
  EXPECT_EQ(FormatEprtArgument("::1", 6446, true), "|2|::1|6446|");
  EXPECT_EQ(FormatEprtArgument("10.0.0.5", 4660, false), "|1|10.0.0.5|4660|");
  // A zone is this host's number for the link and never goes on the wire.
  EXPECT_EQ(FormatEprtArgument("fe80::1%2", 6446, true), "|2|fe80::1|6446|");
}

// Converts in every pair of chunk sizes from 1 to the whole input, so a CR
// LF split at any point must come out as if it had arrived whole.
template <typename Converter>
std::string ConvertInChunks(const std::string& in, size_t chunk, bool finish) {
  // One converter serves all the chunks, since it has to remember how the previous one ended.
  Converter convert;
  std::string out, piece;
  for (size_t i = 0; i < in.size(); i += chunk) {
    convert.Convert(in.data() + i, std::min(chunk, in.size() - i), piece);
    // This relies on Convert replacing what piece held; if it appended, earlier output would be
    // added again.
    out += piece;
  }
  // Lets converters without a Finish member use this helper too: the branch is then dropped at
  // compile time.
  if constexpr (requires { convert.Finish(piece); }) {
    if (finish) {
      convert.Finish(piece);
      out += piece;
    }
  }
  return out;
}

// Cut every way, from one byte at a time to the whole in one piece.
template <class Converter>
void ConvertsInEveryChunking(const std::string& input, const std::string& want) {
  // The extra step past the input size gives an empty input one run, in which Convert is not
  // called at all.
  for (size_t chunk = 1; chunk <= input.size() + 1; ++chunk)
    EXPECT_EQ(ConvertInChunks<Converter>(input, chunk, true), want)
        << "input " << ::testing::PrintToString(input) << " chunk " << chunk;
}

// An LF gains a CR only if the byte before it isn't one. With one-byte chunks that byte came in an
// earlier call.
TEST(LineEnds, ToNetwork) {
  const struct {
    std::string local, wire;
  } cases[] = {
      {"", ""},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"already\r\nthere\r\n", "already\r\nthere\r\n"},  // no doubled CR
      {"lone\rcr\n", "lone\rcr\r\n"},
      {"\r\r\n\n", "\r\r\n\r\n"},
      {"no end", "no end"},
  };
  for (const auto& c : cases) ConvertsInEveryChunking<ToNetworkLineEnds>(c.local, c.wire);
}

// Only the CR directly before an LF is dropped, so CR CR LF becomes CR LF.
TEST(LineEnds, FromNetwork) {
  const struct {
    std::string wire, local;
  } cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"bare\nlf\n", "bare\nlf\n"},
      {"lone\rcr", "lone\rcr"},
      {"\r\r\n", "\r\n"},
      {"ends in cr\r", "ends in cr\r"},  // held back, then written at the end
      {"\r\n\r\n\r", "\n\n\r"},
  };
  for (const auto& c : cases) ConvertsInEveryChunking<FromNetworkLineEnds>(c.wire, c.local);
}

TEST(LineEnds, RoundTripOfLocalText) {
  std::string text;
  // The y keeps a lone CR from meeting an LF: i = 55 adds a CR and i = 56 an LF, and side by side
  // they would come back as a bare LF, failing the round trip.
  for (int i = 0; i < 3000; ++i) text += (i % 7 == 0) ? "\n" : (i % 11 == 0 ? "\ry" : "x");
  std::string wire = ConvertInChunks<ToNetworkLineEnds>(text, 4096, true);
  EXPECT_EQ(ConvertInChunks<FromNetworkLineEnds>(wire, 333, true), text);
}

}  // namespace
