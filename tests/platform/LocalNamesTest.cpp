// Where names are bytes, a listed name is its own local name and a local
// name its own wire name; only what cannot be one file's name is refused.
#include "platform/files/LocalNames.h"

#include <gtest/gtest.h>

#include <string>

TEST(LocalNames, BytesAreTheNameItselfAndOnlyPathSyntaxIsRefused) {
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("../x"), std::string("a\0b", 3)}) {
    std::string local = "unchanged";
    EXPECT_FALSE(platform::LocalNameOf(bad, local)) << bad;
    EXPECT_EQ(local, "unchanged");
  }
  // What Windows would read as something else is an ordinary name here.
  for (const char* good : {"...", ".. ", "x.", "CON", "nul.txt", "COM1", "a:b", "<q>|\"?*", "caf\xc3\xa9.txt",
                                 "caf\xe9.txt", "\xed\xa0\x80"}) {
    std::string local;
    EXPECT_TRUE(platform::LocalNameOf(good, local)) << good;
    EXPECT_EQ(local, std::string(good));
    std::string wire;
    bool asked = false;
    EXPECT_TRUE(platform::WireNameOf(good, [&] { return asked = true; }, wire)) << good;
    EXPECT_EQ(wire, std::string(good));
    EXPECT_FALSE(asked) << "the server's features were asked for " << good;
  }
  // Case counts: two names, two files.
  EXPECT_EQ(platform::LocalNameKey("Report.txt"), "Report.txt");
  EXPECT_NE(platform::LocalNameKey("Report.txt"), platform::LocalNameKey("report.txt"));
}
