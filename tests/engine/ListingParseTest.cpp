// The listing parser on its own: LIST lines of both styles, MLSD lines,
// and whole listings with the lines that fit no style.
#include <gtest/gtest.h>

#include "engine/Listing.h"

namespace {

struct ListCase {
  const char* name;
  std::string line;
  bool parses;
  std::string formatted;  // Format() of the entry, without CR LF
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// "Now" for the year of dates without one: March 2026.
constexpr int kYear = 2026;
constexpr int kMonth = 3;

class ListLines : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListLines, ParseAsTheServerMeantThem) {
  const ListCase& c = GetParam();
  listing::Entry entry;
  ASSERT_EQ(listing::ParseListLine(c.line, kYear, kMonth, entry), c.parses);
  if (c.parses) {
    EXPECT_EQ(listing::Format(entry), c.formatted + "\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ListLines,
    ::testing::Values(
        ListCase{"UnixFileWithYear", "-rw-r--r--   1 alice staff   12345 Jan  5  2021 notes.txt", true,
                 "file\t12345\t2021-01-05T00:00:00Z\tnotes.txt"},
        ListCase{"UnixDirThisYear", "drwxr-xr-x 2 alice staff 4096 Feb 28 13:07 src", true,
                 "dir\t4096\t2026-02-28T13:07:00Z\tsrc"},
        // A month later than next month is last year's.
        ListCase{"UnixTimeMeansLastYear", "-rw-r--r-- 1 a b 1 Nov 30 23:59 old", true,
                 "file\t1\t2025-11-30T23:59:00Z\told"},
        ListCase{"UnixNextMonthStaysThisYear", "-rw-r--r-- 1 a b 1 Apr  1 00:00 clock-skew", true,
                 "file\t1\t2026-04-01T00:00:00Z\tclock-skew"},
        ListCase{"UnixBlanksInTheNameKept", "-rw-r--r-- 1 a b 7 Mar  1  2020  two  blanks ", true,
                 "file\t7\t2020-03-01T00:00:00Z\t two  blanks "},
        ListCase{"UnixLinkLosesItsTarget", "lrwxrwxrwx 1 a b 10 Mar  1 10:00 latest -> v1.2/app", true,
                 "link\t10\t2026-03-01T10:00:00Z\tlatest"},
        ListCase{"UnixNoGroupColumn", "-rw-r--r-- 1 ftp 999 Dec 31  1999 y2k", true,
                 "file\t999\t1999-12-31T00:00:00Z\ty2k"},
        ListCase{"UnixNumericOwnersAndBigSize", "-rw------- 1 1000 1000 123456789012 Jul 4 2024 disk.img", true,
                 "file\t123456789012\t2024-07-04T00:00:00Z\tdisk.img"},
        ListCase{"UnixAclMark", "-rw-r--r--+ 1 a b 3 Jun 10  2022 acl", true, "file\t3\t2022-06-10T00:00:00Z\tacl"},
        ListCase{"UnixIsoDates", "-rw-r--r-- 1 a b 42 2023-08-09 17:45 iso name", true,
                 "file\t42\t2023-08-09T17:45:00Z\tiso name"},
        ListCase{"UnixNonAscii", "-rw-r--r-- 1 a b 5 Mar  2 01:02 \xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt", true,
                 "file\t5\t2026-03-02T01:02:00Z\t\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt"},
        ListCase{"UnixDeviceIsNeitherFileNorDir", "crw-rw-rw- 1 root root 1, 3 Jan  1  2020 null", true,
                 "?\t3\t2020-01-01T00:00:00Z\tnull"},
        ListCase{"UnixImpossibleDate", "-rw-r--r-- 1 a b 5 Feb 30  2021 nope", false, ""},
        ListCase{"UnixNoName", "-rw-r--r-- 1 a b 5 Feb 3  2021", false, ""},
        ListCase{"DosDir", "01-02-20  03:04PM       <DIR>          My Documents", true,
                 "dir\t\t2020-01-02T15:04:00Z\tMy Documents"},
        ListCase{"DosFileFourDigitYear", "12-31-1998  11:59AM               1024 readme.txt", true,
                 "file\t1024\t1998-12-31T11:59:00Z\treadme.txt"},
        ListCase{"DosMidnightAndTwentyFourHour", "07-04-21  12:00AM  1 a.b", true, "file\t1\t2021-07-04T00:00:00Z\ta.b"},
        ListCase{"DosTwentyFourHour", "07-04-2021  23:10  77 late", true, "file\t77\t2021-07-04T23:10:00Z\tlate"},
        ListCase{"TotalLineIsNoEntry", "total 12", false, ""},
        ListCase{"Garbage", "this is not a listing line", false, ""},
        ListCase{"ModeOnly", "drwxr-xr-x", false, ""}));

struct MlsdCase {
  const char* name;
  std::string line;
  bool parses;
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
  if (!c.parses) return;
  EXPECT_EQ(skip, c.skip);
  if (!c.skip) {
    EXPECT_EQ(listing::Format(entry), c.formatted + "\r\n");
  }
}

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
  EXPECT_EQ(listing::FromNlst("a\r\nb c\n\r\n\xc3\xa9\r\nlast"), "a\r\nb c\r\n\xc3\xa9\r\nlast\r\n");
  EXPECT_EQ(listing::FromNlst(""), "");
  EXPECT_EQ(listing::FromList("total 8\r\n"
                              "drwxr-xr-x 2 a b 4096 Jan  1  2020 d\r\n"
                              "something odd\n",
                              kYear, kMonth),
            "dir\t4096\t2020-01-01T00:00:00Z\td\r\n"
            "?\t\t\tsomething odd\r\n");
  EXPECT_EQ(listing::FromMlsd("type=cdir; .\r\ntype=file;size=3; f\r\nnot facts\r\n"),
            "file\t3\t\tf\r\n?\t\t\tnot facts\r\n");
}

}  // namespace
