// What velkftp shows a terminal of a server's text.
#include <gtest/gtest.h>

#include <string>

#include "host/TerminalText.h"

namespace {

// Valid UTF-8 and backslashes pass unchanged, while control characters and stray bytes become
// \xNN, one escape per byte: U+009B, encoded c2 9b, shows as \xc2\x9b. A CR goes away before LF
// but shows as \x0d elsewhere, and a tab shows as \x09.
TEST(TerminalText, ControlCharactersAreShownNotObeyed) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The NUL case passes its length, 4, because a plain literal would end at the NUL.
  const Case kCases[] = {
      {"plain", "257 \"/pub\" is current", "257 \"/pub\" is current"},
      {"letters beyond ASCII", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"escape sequence", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {"line ends stay, a lone CR does not", "a\r\nb\tc\rd\ne\r", "a\nb\\x09c\\x0dd\ne\\x0d"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 as UTF-8", "\xc2\x9b" "1m\xc2\x85", "\\xc2\\x9b1m\\xc2\\x85"},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"bytes that are no UTF-8", "\x9b\xff\xc3", "\\x9b\\xff\\xc3"},
      {"overlong form of ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"backslash stays", "C:\\temp", "C:\\temp"},
  };
  for (const Case& c : kCases) EXPECT_EQ(host::ForTerminal(c.text), c.shown) << c.name;
}

}  // namespace
