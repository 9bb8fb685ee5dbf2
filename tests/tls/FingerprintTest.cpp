/*
 * Pins down which fingerprint spellings platform::ParseFingerprint takes and what it writes.
 * Accepted texts all yield one canonical form, upper-case hex pairs joined by colons; refused
 * texts must leave the caller's string untouched. The last test ties the parser to
 * FormatFingerprint, whose output has to survive parsing unchanged.
 */
#include <gtest/gtest.h>

#include "platform/tls/Tls.h"

namespace {

constexpr const char* kCanonical =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";

TEST(Fingerprint, AcceptsTheWaysUsersWriteIt) {
  const char* accepted[] = {
      kCanonical,
      "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef",
      "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF",
      "  0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\t",
      "01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef",
  };
  for (const char* text : accepted) {
    // Fresh for each spelling, so an earlier result cannot satisfy the comparison.
    std::string canonical;
    EXPECT_TRUE(platform::ParseFingerprint(text, canonical)) << text;
    EXPECT_EQ(canonical, kCanonical) << text;
  }
}

TEST(Fingerprint, RefusesEverythingElseAndLeavesTheOutputAlone) {
  const std::string full(kCanonical);
  const std::string bare = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // After the empty, 63-digit and 65-digit texts, the entries have a valid length, 64 or 95
  // characters, so a length check alone would not refuse them. The moved colon even keeps 64
  // digits and 31 colons: "01:23:45" becomes "01:3:45", with a 0 added at the end.
  const std::string refused[] = {
      "",
      bare.substr(1),                               // 63 digits
      bare + "0",                                   // 65 digits
      "g" + bare.substr(1),                         // not hex
      full.substr(0, 2) + "-" + full.substr(3),     // another separator
      full.substr(0, 3) + full.substr(4) + "0",     // a colon moved
      full.substr(0, 5) + " " + full.substr(6),     // colons and a blank mixed
      "0x" + bare.substr(2),                        // a prefix
      std::string("01:23") + std::string(90, ':'),  // colons only
      bare.substr(0, 32) + " " + bare.substr(32, 31),
  };
  for (const std::string& text : refused) {
    std::string canonical = "unchanged";
    EXPECT_FALSE(platform::ParseFingerprint(text, canonical)) << text;
    EXPECT_EQ(canonical, "unchanged") << text;
  }
}

TEST(Fingerprint, FormatIsWhatParseGives) {
  unsigned char digest[32];
  // Wraps modulo 256: i = 0 gives 0x05, i = 7 gives 264, stored as 0x08. Such bytes show that
  // leading zeros are kept.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 37 + 5);
  std::string canonical;
  ASSERT_TRUE(platform::ParseFingerprint(platform::FormatFingerprint(digest), canonical));
  EXPECT_EQ(canonical, platform::FormatFingerprint(digest));
}

}  // namespace
