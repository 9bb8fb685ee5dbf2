// The listing parser on its own: LIST lines of both styles, MLSD lines,
// and whole listings with the lines that fit no style.
#include <gtest/gtest.h>

#include "engine/Listing.h"

namespace {

// One line of LIST output and the entry it should become. The formatted text is kind, size, time
// and name with tabs between them; an unknown size or time leaves its field empty, and "?" stands
// for a kind that is neither file, dir nor link.
struct ListCase {
  const char* name;
  std::string line;
  // False means the line is refused; the formatted text is then not looked at.
  bool parses;
  std::string formatted;  // Format() of the entry, without CR LF
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// "Now" for the year of dates without one: March 2026.
constexpr int kYear = 2026;
// Together with kYear this puts dates without a year between May 2025 and April 2026: Apr 1
// becomes 2026, Nov 30 becomes 2025.
constexpr int kMonth = 3;

class ListLines : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListLines, ParseAsTheServerMeantThem) {
  const ListCase& c = GetParam();
  listing::Entry entry;
  // ASSERT ends the test on a mismatch, so an entry from a line that was refused by mistake is not
  // formatted.
  ASSERT_EQ(listing::ParseListLine(c.line, kYear, kMonth, entry), c.parses);
  if (c.parses) {
    EXPECT_EQ(listing::Format(entry), c.formatted + "\r\n");
  }
}

// In the Unix lines one blank after the date ends the columns and the rest is the name, so "2020
// two" gives a name that starts with a blank. A date counts only where the size stands right
// before it: in "jan 14 2345 Aug  9  2021" the size is 2345 and "jan 14" are owner and group. DOS
// dates are month-day-year, so 01-02-20 03:04PM is 2020-01-02T15:04, and 12:00AM is 00:00.
INSTANTIATE_TEST_SUITE_P(
    Styles, ListLines,
    ::testing::Values(
        ListCase{"UnixFileWithYear", "-rw-r--r--   1 alice staff   12345 Jan  5  2021 notes.txt", true,
                 "file\t12345\t2021-01-05\tnotes.txt"},
        ListCase{"UnixDirThisYear", "drwxr-xr-x 2 alice staff 4096 Feb 28 13:07 src", true,
                 "dir\t4096\t2026-02-28T13:07\tsrc"},
        // A month later than next month is last year's.
        ListCase{"UnixTimeMeansLastYear", "-rw-r--r-- 1 a b 1 Nov 30 23:59 old", true,
                 "file\t1\t2025-11-30T23:59\told"},
        ListCase{"UnixNextMonthStaysThisYear", "-rw-r--r-- 1 a b 1 Apr  1 00:00 clock-skew", true,
                 "file\t1\t2026-04-01T00:00\tclock-skew"},
        ListCase{"UnixBlanksInTheNameKept", "-rw-r--r-- 1 a b 7 Mar  1  2020  two  blanks ", true,
                 "file\t7\t2020-03-01\t two  blanks "},
        ListCase{"UnixLinkLosesItsTarget", "lrwxrwxrwx 1 a b 10 Mar  1 10:00 latest -> v1.2/app", true,
                 "link\t10\t2026-03-01T10:00\tlatest"},
        ListCase{"UnixNoGroupColumn", "-rw-r--r-- 1 ftp 999 Dec 31  1999 y2k", true,
                 "file\t999\t1999-12-31\ty2k"},
        ListCase{"UnixNumericOwnersAndBigSize", "-rw------- 1 1000 1000 123456789012 Jul 4 2024 disk.img", true,
                 "file\t123456789012\t2024-07-04\tdisk.img"},
        ListCase{"UnixAclMark", "-rw-r--r--+ 1 a b 3 Jun 10  2022 acl", true, "file\t3\t2022-06-10\tacl"},
        ListCase{"UnixIsoDates", "-rw-r--r-- 1 a b 42 2023-08-09 17:45 iso name", true,
                 "file\t42\t2023-08-09T17:45\tiso name"},
        ListCase{"UnixNonAscii", "-rw-r--r-- 1 a b 5 Mar  2 01:02 \xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt", true,
                 "file\t5\t2026-03-02T01:02\t\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt"},
        // Its major and minor numbers are no size.
        ListCase{"UnixDeviceIsNeitherFileNorDir", "crw-rw-rw- 1 root root 1, 3 Jan  1  2020 null", true,
                 "?\t\t2020-01-01\tnull"},
        ListCase{"UnixDeviceNumbersInOneWord", "brw-rw---- 1 root disk 8,0 Jan  1  2020 sda", true,
                 "?\t\t2020-01-01\tsda"},
        // Owner and group are any words: the layout says where the size is.
        ListCase{"UnixOwnerNamedLikeAMonth", "-rw-r--r-- 1 jan 14 2345 Aug  9  2021 report.txt", true,
                 "file\t2345\t2021-08-09\treport.txt"},
        ListCase{"UnixGroupNamedLikeAMonth", "-rw-r--r-- 1 root dec 10 Jan  2 03:04 x", true,
                 "file\t10\t2026-01-02T03:04\tx"},
        ListCase{"UnixNoGroupOwnerNamedLikeAMonth", "-rw-r--r-- 1 may 5 Jan  1  2020 x", true,
                 "file\t5\t2020-01-01\tx"},
        ListCase{"UnixNoLinksNoGroup", "drwxr-xr-x folder 0 Jan  1  2020 d", true, "dir\t0\t2020-01-01\td"},
        ListCase{"UnixNameThatLooksLikeADate", "-rw-r--r-- 1 a b 5 Jan  1  2020 Feb  3  2021 x", true,
                 "file\t5\t2020-01-01\tFeb  3  2021 x"},
        ListCase{"UnixImpossibleDate", "-rw-r--r-- 1 a b 5 Feb 30  2021 nope", false, ""},
        ListCase{"UnixNoName", "-rw-r--r-- 1 a b 5 Feb 3  2021", false, ""},
        ListCase{"DosDir", "01-02-20  03:04PM       <DIR>          My Documents", true,
                 "dir\t\t2020-01-02T15:04\tMy Documents"},
        ListCase{"DosFileFourDigitYear", "12-31-1998  11:59AM               1024 readme.txt", true,
                 "file\t1024\t1998-12-31T11:59\treadme.txt"},
        ListCase{"DosMidnightAndTwentyFourHour", "07-04-21  12:00AM  1 a.b", true, "file\t1\t2021-07-04T00:00\ta.b"},
        ListCase{"DosTwentyFourHour", "07-04-2021  23:10  77 late", true, "file\t77\t2021-07-04T23:10\tlate"},
        ListCase{"TotalLineIsNoEntry", "total 12", false, ""},
        ListCase{"Garbage", "this is not a listing line", false, ""},
        ListCase{"ModeOnly", "drwxr-xr-x", false, ""}));

// The year of a date shown with a time of day: the twelve months up to the
// month after now.
TEST(ListLines, RecentDatesTakeTheYearOfTheWindow) {
  struct Case {
    // Months count from 1, so 12 is December.
    int nowYear, nowMonth;
    const char* date;
    const char* shown;
  };
  // The rows sit on both edges of the window. With December 2026 as now it runs from February 2026
  // to January 2027, so Jan 1 is taken for next year but Feb 1 for this one. With January 2027 it
  // ends in February 2027, and Mar 1 falls back to 2026.
  const Case kCases[] = {
      // A server already in the new year (its clock, or its zone ahead).
      {2026, 12, "Jan  1 00:30", "2027-01-01T00:30"},
      {2026, 12, "Dec 31 23:59", "2026-12-31T23:59"},
      {2026, 12, "Feb  1 10:00", "2026-02-01T10:00"},
      {2027, 1, "Dec 31 23:59", "2026-12-31T23:59"},
      {2027, 1, "Feb 28 10:00", "2027-02-28T10:00"},
      {2027, 1, "Mar  1 10:00", "2026-03-01T10:00"},
      {2026, 6, "Jul 15 08:00", "2026-07-15T08:00"},
      {2026, 6, "Aug 15 08:00", "2025-08-15T08:00"},
  };
  for (const Case& c : kCases) {
    listing::Entry entry;
    // Only the date changes from row to row; the columns around it stay the same, so a failure
    // points at the choice of the year.
    const std::string line = std::string("-rw-r--r-- 1 a b 1 ") + c.date + " x";
    ASSERT_TRUE(listing::ParseListLine(line, c.nowYear, c.nowMonth, entry)) << line;
    EXPECT_EQ(listing::FormatTime(entry.time), c.shown) << c.nowYear << "-" << c.nowMonth << ": " << line;
  }
  // 29 February only in a leap year, which the window decides.
  listing::Entry entry;
  // Seen from December 2026, February is that of 2026, which has no 29th, so the whole line is
  // refused. From December 2028 it is that of 2028, a leap year. The year must therefore be chosen
  // before the day is checked.
  EXPECT_FALSE(listing::ParseListLine("-rw-r--r-- 1 a b 1 Feb 29 10:00 x", 2026, 12, entry));
  EXPECT_TRUE(listing::ParseListLine("-rw-r--r-- 1 a b 1 Feb 29 10:00 x", 2028, 12, entry));
}

// Reads a date as a LIST line would show it, with December 2026 as now: "Jan  1 00:30" thus
// becomes 2027. EXPECT is used since ASSERT cannot leave a function that returns a value.
listing::Time ListedTime(const std::string& date) {
  listing::Entry entry;
  EXPECT_TRUE(listing::ParseListLine("-rw-r--r-- 1 a b 1 " + date + " x", 2026, 12, entry)) << date;
  return entry.time;
}

// The UTC counterpart of ListedTime(): the time out of a 213 reply, again with EXPECT because of
// the return value.
listing::Time Mdtm(const std::string& reply) {
  listing::Time t;
  EXPECT_TRUE(listing::ParseMdtmReply(reply, t)) << reply;
  return t;
}

TEST(ServerClock, MdtmReplies) {
  // MDTM times are UTC, which the Z marks, and they carry seconds. A fraction of a second is
  // accepted and dropped.
  EXPECT_EQ(listing::FormatTime(Mdtm("213 20261220101742")), "2026-12-20T10:17:42Z");
  EXPECT_EQ(listing::FormatTime(Mdtm("213 20200101000000.123")), "2020-01-01T00:00:00Z");
  // After the error reply come 13 digits, a month 13, 15 digits, a date with dashes, a trailing
  // letter and an empty reply. Just 14 digits that form a real date, with or without a fraction,
  // should pass.
  for (const char* refused : {"550 a.txt: not a plain file", "213 2026122010174", "213 20261340101742",
                              "213 191261220101742", "213 2026-12-20", "213 20261220101742x", ""}) {
    listing::Time t;
    EXPECT_FALSE(listing::ParseMdtmReply(refused, t)) << refused;
  }
}

// The offset from a LIST time against MDTM: whole quarter hours of a real
// zone, the seconds ls cut off allowed for.
TEST(ServerClock, OffsetFromOneFile) {
  struct Case {
    const char* listed;
    const char* mdtm;
    bool found;
    // Minutes the server's clock is ahead of UTC; negative when it is behind.
    int offset;
  };
  // The first row: 15:47 listed against 10:17:42 UTC. LIST has no seconds, so 10:17 is compared,
  // and 5 h 30 min make 330. In the New Year row ListedTime() gives 2027, so the gap is again 330
  // minutes and not most of a year. 10:25 is 8 minutes off, which is no quarter hour; the last two
  // rows are whole hours, but 900 and -780 minutes lie outside the range of real zones.
  const Case kCases[] = {
      {"Dec 20 15:47", "213 20261220101742", true, 330},   // Asia/Kolkata
      {"Dec 20 16:02", "213 20261220101759", true, 345},   // Asia/Kathmandu
      {"Dec 20 06:47", "213 20261220101700", true, -210},  // America/St_Johns
      {"Dec 20 10:17", "213 20261220101759", true, 0},
      {"Jan  1 00:30", "213 20261231190000", true, 330},  // across the New Year
      {"Dec 21 00:17", "213 20261220101742", true, 840},  // Pacific/Kiritimati
      {"Dec 20 10:25", "213 20261220101742", false, 0},   // changed in between
      {"Dec 21 01:17", "213 20261220101742", false, 0},   // no zone is 15 h ahead
      {"Dec 19 21:17", "213 20261220101742", false, 0},   // nor 13 h behind
  };
  for (const Case& c : kCases) {
    // Starts at a value no row expects, so that the row with offset 0 passes only if the function
    // really writes it.
    int offset = 12345;
    EXPECT_EQ(listing::OffsetBetween(ListedTime(c.listed), Mdtm(c.mdtm), offset), c.found) << c.listed;
    if (c.found) {
      EXPECT_EQ(offset, c.offset) << c.listed;
    }
  }
  // A day alone tells no offset.
  int offset = 0;
  // With a year in place of the time of day there is no clock time to compare, so the two cannot
  // be matched even though the date is the same.
  EXPECT_FALSE(listing::OffsetBetween(ListedTime("Dec 20  2026"), Mdtm("213 20261220101742"), offset));
}

TEST(ServerClock, LocalTimesShiftedToUtc) {
  struct Case {
    const char* date;
    int offset;
    const char* shown;
  };
  // The offset is subtracted: Jan 1 2027 00:30 less 330 minutes is Dec 31 2026 19:00, and -300
  // adds five hours to Dec 31 22:00 and lands in 2027. The 2024 row goes back over a leap day. The
  // results show no seconds, as LIST gave none.
  const Case kCases[] = {
      {"Jan  1 00:30", 330, "2026-12-31T19:00Z"},
      {"Dec 31 22:00", -300, "2027-01-01T03:00Z"},
      {"2024-03-01 02:00", 180, "2024-02-29T23:00Z"},
      {"Dec 20 10:17", 0, "2026-12-20T10:17Z"},
      // A day alone keeps the server's calendar date: nothing to shift.
      {"Mar  2  2020", 330, "2020-03-02"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(listing::FormatTime(listing::ToUtc(ListedTime(c.date), c.offset)), c.shown) << c.date;
  }
  // UTC already (MLSD): never shifted again.
  EXPECT_EQ(listing::FormatTime(listing::ToUtc(Mdtm("213 20261220101742"), 330)), "2026-12-20T10:17:42Z");
  // The last argument of FromList() is the offset, applied to each entry that has a time of day:
  // 15:47 less 330 minutes is 10:17Z. The entry with only a date keeps it and gets no Z.
  EXPECT_EQ(listing::FromList("-rw-r--r-- 1 a b 1 Dec 20 15:47 x\r\n"
                              "-rw-r--r-- 1 a b 1 Dec 20  2025 y\r\n",
                              2026, 12, 330),
            "file\t1\t2026-12-20T10:17Z\tx\r\nfile\t1\t2025-12-20\ty\r\n");
}

// One MLSD line, with the same formatted text as in ListCase. Such a line has three outcomes:
// refused, read but left out, or read and listed.
struct MlsdCase {
  const char* name;
  std::string line;
  bool parses;
  // True for the entries of the folder itself and of its parent: valid lines that do not belong in
  // the listing. Their formatted text is not compared.
  bool skip;
  std::string formatted;
};
void PrintTo(const MlsdCase& c, std::ostream* os) { *os << c.name; }

class MlsdLines : public ::testing::TestWithParam<MlsdCase> {};

TEST_P(MlsdLines, ReadTheFacts) {
  const MlsdCase& c = GetParam();
  listing::Entry entry;
  bool skip = false;
  ASSERT_EQ(listing::ParseMlsdLine(c.line, entry, skip), c.parses);
  // A refused line promises nothing about skip or the entry, so neither is checked.
  if (!c.parses) return;
  EXPECT_EQ(skip, c.skip);
  if (!c.skip) {
    EXPECT_EQ(listing::Format(entry), c.formatted + "\r\n");
  }
}

// The first blank ends the facts and all that follows is the name, so two blanks give a name that
// begins with one. Fact names are read in either case, and sizd stands in for the size of a
// folder. Month 13 does not spoil the line; it only leaves the time empty.
INSTANTIATE_TEST_SUITE_P(
    Facts, MlsdLines,
    ::testing::Values(
        MlsdCase{"File", "type=file;size=5;modify=20261222065110;perm=adfrw; a file.txt", true, false,
                 "file\t5\t2026-12-22T06:51:10Z\ta file.txt"},
        MlsdCase{"DirWithFraction", "Type=dir;Modify=20200101000000.123;UNIX.mode=0755; sub dir", true, false,
                 "dir\t\t2020-01-01T00:00:00Z\tsub dir"},
        MlsdCase{"DirSizeFromSizd", "type=dir;sizd=4096; d", true, false, "dir\t4096\t\td"},
        MlsdCase{"Symlink", "type=OS.unix=slink:/etc/x;size=10;modify=20261222065111; lnk", true, false,
                 "link\t10\t2026-12-22T06:51:11Z\tlnk"},
        MlsdCase{"UnknownType", "type=OS.unix=blk;size=0; sda", true, false, "?\t0\t\tsda"},
        MlsdCase{"NameKeepsLeadingBlank", "type=file;size=1;  spaced", true, false, "file\t1\t\t spaced"},
        MlsdCase{"BadTimeIsUnknown", "type=file;size=1;modify=20261341000000; t", true, false, "file\t1\t\tt"},
        MlsdCase{"CurrentDirSkipped", "type=cdir;modify=20200101000000; .", true, true, ""},
        MlsdCase{"ParentDirSkipped", "type=pdir; ..", true, true, ""},
        MlsdCase{"NoFacts", "plain name", false, false, ""},
        MlsdCase{"NoName", "type=file;size=1;", false, false, ""}));

TEST(WholeListings, LineEndsTotalsAndLinesOfNoStyle) {
  // CR LF and a bare LF both end a line, empty lines are dropped, and a last line without an end
  // still counts. The result has CR LF throughout.
  EXPECT_EQ(listing::FromNlst("a\r\nb c\n\r\n\xc3\xa9\r\nlast"), "a\r\nb c\r\n\xc3\xa9\r\nlast\r\n");
  EXPECT_EQ(listing::FromNlst(""), "");
  // The total line vanishes, but a line of no known style is kept as an entry of kind "?" with the
  // whole line as its name, so that nothing the server sent is lost unseen.
  EXPECT_EQ(listing::FromList("total 8\r\n"
                              "drwxr-xr-x 2 a b 4096 Jan  1  2020 d\r\n"
                              "something odd\n",
                              kYear, kMonth),
            "dir\t4096\t2020-01-01\td\r\n"
            "?\t\t\tsomething odd\r\n");
  // The skipped cdir line leaves no trace, while the line without facts is kept as "?".
  EXPECT_EQ(listing::FromMlsd("type=cdir; .\r\ntype=file;size=3; f\r\nnot facts\r\n"),
            "file\t3\t\tf\r\n?\t\t\tnot facts\r\n");
}

}  // namespace
