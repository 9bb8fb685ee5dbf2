#include "platform/base/Ascii.h"

#include <gtest/gtest.h>

#include <string>

using platform::SameNoCase;

// Only A-Z and a-z fold: the bytes next to them in the table, digits and
// anything above 127 (a UTF-8 É is not é) must match exactly.
TEST(Ascii, OnlyLettersFold) {
  EXPECT_TRUE(SameNoCase("HKEY_Classes_Root", "hkey_classes_ROOT"));
  EXPECT_FALSE(SameNoCase("@", "`"));
  EXPECT_FALSE(SameNoCase("[", "{"));
  EXPECT_FALSE(SameNoCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(SameNoCase("abc", "abcd"));
  EXPECT_FALSE(SameNoCase(std::string("ab\0c", 4), "ab"));
  EXPECT_TRUE(SameNoCase(u"FlAgS", "flags"));
  EXPECT_FALSE(SameNoCase(u"\u00C9", "\xE9"));
  EXPECT_TRUE(SameNoCase(u"\u00E9", "\xE9"));   // a byte stands for the character 0-255
  EXPECT_FALSE(SameNoCase(u"\u0161", "\x61"));  // never its low byte alone
  EXPECT_TRUE(platform::StartsNoCase("FTPS://host", "ftps://"));
  EXPECT_FALSE(platform::StartsNoCase("ftp:", "ftp://"));
  std::string word = "BiNaRy_Ä";
  platform::MakeAsciiLower(word);
  EXPECT_EQ(word, "binary_Ä");
  EXPECT_EQ(platform::HexDigit('f'), 15);
  EXPECT_EQ(platform::HexDigit('G'), -1);
}
