/*
 * Pins down the one-line call syntax that ParseCall turns into a Call, or reports as empty or
 * malformed. The tests are driven by tables, and Describe renders a parsed Call as text, so that a
 * single string comparison covers name, argument kinds and integer widths. Well-formed lines also
 * go through FormatCall and are parsed a second time. Malformed lines are matched against the
 * wording of the error and mostly its column, and a last test makes sure that no argument text
 * leaks into the message.
 */
#include "host/CallSyntax.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::Call;
using host::ParseCall;
using host::ParseResult;

// Describes a parsed call unambiguously: each argument as kind:value, with
// named ones prefixed by their name, integers marked 16 or 32 bits.
std::string Describe(const Call& call) {
  // An assignment shows as "Timeout = (i16:30)" and a call as "Timeout(i16:30)", so the two cannot
  // be confused in a comparison.
  std::string out = call.name + (call.assignment ? " = (" : "(");
  for (size_t i = 0; i < call.args.size(); ++i) {
    const host::CallArgument& a = call.args[i];
    if (i) out += "|";
    if (!a.name.empty()) out += a.name + ":=";
    switch (a.kind) {
      // A skipped argument gets its own mark, so Connect "h", , "u" differs from a call with just
      // two arguments.
      case host::CallArgument::Kind::Skipped: out += "skip"; break;
      case host::CallArgument::Kind::Text: out += "s[" + a.text + "]"; break;
      case host::CallArgument::Kind::Integer:
        out += (a.isShort ? "i16:" : "i32:") + std::to_string(a.integer);
        break;
      case host::CallArgument::Kind::Boolean: out += a.boolean ? "true" : "false"; break;
    }
  }
  return out + ")";
}

TEST(CallSyntaxTest, WellFormedCalls) {
  struct Case {
    const char* line;
    const char* parsed;
  };
  // A few rules are easy to miss. A doubled quote inside a string stands for one, so four quotes
  // in a row are a string holding a single quote. A trailing comma adds a skipped argument. An
  // integer is 16 bits wide if it fits: 32767 and -32768 do, 32768 and -32769 become 32 bits.
  const Case kCases[] = {
      {"Close", "Close()"},
      {"  ReturnMessage  ", "ReturnMessage()"},
      {"Close()", "Close()"},
      {"Close ( )", "Close()"},
      {"GetFile \"a.txt\"", "GetFile(s[a.txt])"},
      {"GetFile\"a.txt\"", "GetFile(s[a.txt])"},
      {"GetFile(\"a.txt\", \"b\")", "GetFile(s[a.txt]|s[b])"},
      {"ExecuteCommand \"SITE \"\"quoted\"\" \"", "ExecuteCommand(s[SITE \"quoted\" ])"},
      {"ExecuteCommand \"\"", "ExecuteCommand(s[])"},
      {"ExecuteCommand \"\"\"\"", "ExecuteCommand(s[\"])"},
      {"X \"it's, (really)\"", "X(s[it's, (really)])"},
      {"X \"caf\xC3\xA9\"", "X(s[caf\xC3\xA9])"},
      {"Connect \"h\", , \"user\"", "Connect(s[h]|skip|s[user])"},
      {"Connect \"h\",,\"user\"", "Connect(s[h]|skip|s[user])"},
      {"Connect , \"h\"", "Connect(skip|s[h])"},
      {"Connect \"h\",", "Connect(s[h]|skip)"},
      {"Connect(\"h\", )", "Connect(s[h]|skip)"},
      {"X 0, 21, -1, +5", "X(i16:0|i16:21|i16:-1|i16:5)"},
      {"X 32767, -32768, 32768, -32769", "X(i16:32767|i16:-32768|i32:32768|i32:-32769)"},
      {"X 2147483647, -2147483648", "X(i32:2147483647|i32:-2147483648)"},
      {"X True, false, TRUE", "X(true|false|true)"},
      {"Connect \"h\", port:=2121, username:=\"u\"", "Connect(s[h]|port:=i16:2121|username:=s[u])"},
      {"Connect host := \"h\"", "Connect(host:=s[h])"},
      {"PutFile \"a\", \"b\", transfertype:=\"text\"", "PutFile(s[a]|s[b]|transfertype:=s[text])"},
      {"Close ' logs off", "Close()"},
      {"GetFile \"a'b\" ' the quote in the string is no comment", "GetFile(s[a'b])"},
      {"x_1 True", "x_1(true)"},
      {"Timeout = 30", "Timeout = (i16:30)"},
      {"Timeout=100000", "Timeout = (i32:100000)"},
      {"LogFile = \"/tmp/session log\"  ' from here on", "LogFile = (s[/tmp/session log])"},
      {"Security = True", "Security = (true)"},
  };
  for (const Case& c : kCases) {
    Call call;
    std::string error;
    // Stops at the first line that does not parse, because describing a failed call would only add
    // noise.
    ASSERT_EQ(ParseCall(c.line, &call, &error), ParseResult::Ok) << c.line << ": " << error;
    EXPECT_EQ(Describe(call), c.parsed) << c.line;
    // The canonical form reads back as the same call.
    Call again;
    ASSERT_EQ(ParseCall(host::FormatCall(call), &again, &error), ParseResult::Ok) << host::FormatCall(call);
    EXPECT_EQ(Describe(again), c.parsed) << host::FormatCall(call);
  }
}

TEST(CallSyntaxTest, BlankAndCommentLinesAreEmpty) {
  // Rem counts in any mix of case, and a quote directly behind it still makes a remark, not a call
  // named Rem with a string argument.
  for (const char* line : {"", "   \t", "' a comment", "   ' indented comment", "Rem a remark", "REM", "rEM\"rEM\""}) {
    Call call;
    // A leftover name shows whether ParseCall clears the Call even when the line holds nothing.
    call.name = "stale";
    std::string error;
    EXPECT_EQ(ParseCall(line, &call, &error), ParseResult::Empty) << line;
    EXPECT_TRUE(call.name.empty()) << line;
  }
}

TEST(CallSyntaxTest, MalformedCallsNameTheColumn) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Columns count from 1 and point at the offending character. In GetFile "a.txt the name takes 1
  // to 7 and the space 8, so the unclosed string is reported at its opening quote, 9. Where
  // something is absent at the end, the column is one past the line: "X -" gives 4.
  const Case kCases[] = {
      {"\"Connect\"", "column 1: expected the name of an operation"},
      {"1Connect", "column 1: expected the name of an operation"},
      {"obj.Connect \"h\"", "column 4: unexpected character after the name"},
      {"GetFile \"a.txt", "column 9: string without a closing '\"'"},
      {"GetFile \"a\" \"b\"", "column 13: expected ',' between arguments"},
      {"GetFile(\"a\"", "column 12: expected ',' or ')'"},
      {"GetFile(\"a\") 1", "column 14: unexpected text after ')'"},
      {"X 12abc", "column 5: a number is written in decimal digits only"},
      {"X 0x10", "column 4: a number is written in decimal digits only"},
      {"X 2147483648", "column 3: a number that does not fit 32 bits"},
      {"X -2147483649", "column 3: a number that does not fit 32 bits"},
      {"X 99999999999999999999999", "does not fit 32 bits"},
      {"X -", "column 4: expected digits after the sign"},
      {"X 2.5", "column 4: expected ',' between arguments"},
      {"X Nothing", "column 3: unknown value (expected a \"string\", a number, True or False)"},
      {"X port:=", "column 9: named argument port has no value"},
      {"X port:=, 1", "column 9: named argument port has no value"},
      {"X port:=1, \"h\"", "column 12: a positional argument cannot follow a named one"},
      {"X port:=1, , 2", "a positional argument cannot follow a named one"},
      {"X ; 1", "column 3: unexpected character"},
      {"Timeout =", "column 10: nothing assigned to Timeout"},
      {"Timeout = 1, 2", "column 12: unexpected text after the assigned value"},
      {"Timeout = soon", "column 11: unknown value (expected"},
  };
  for (const Case& c : kCases) {
    Call call;
    std::string error;
    EXPECT_EQ(ParseCall(c.line, &call, &error), ParseResult::Error) << c.line << " parsed as " << Describe(call);
    // A substring is enough, so some entries leave out the column or the end of the message.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
  }
}

// A call may carry a password: whatever is wrong with it, the message
// names the call, the column and the kind of error, never what was written.
TEST(CallSyntaxTest, ErrorsQuoteNothingOfTheLine) {
  // Most lines break in a different way right at or next to the secret: a bare word, an open
  // string, a missing comma or parenthesis, a number too large, a stray character.
  const char* const kLines[] = {
      "Connect \"h\", 21, \"u\", hunter2",
      "Connect \"h\", 21, \"u\", \"hunter2",
      "Connect \"h\", 21, \"u\", \"hunter2\" \"x\"",
      "Connect(\"h\", \"hunter2\"",
      "Connect \"h\", 21, \"u\", 8675309867530986753",
      "Connect \"h\", 21, \"u\", ;hunter2",
      "Connect \"h\", password:=",
      "Connect\"hunter2\"x",
  };
  for (const char* line : kLines) {
    Call call;
    std::string error;
    ASSERT_EQ(ParseCall(line, &call, &error), ParseResult::Error) << line;
    // Only the first part of each secret is searched for, so a message that quotes it cut short is
    // caught too.
    EXPECT_EQ(error.find("hunter"), std::string::npos) << error;
    EXPECT_EQ(error.find("8675"), std::string::npos) << error;
    // After an error the name stays, so a caller can say which call was wrong, but the arguments
    // are dropped, including those that had parsed.
    EXPECT_EQ(call.name, "Connect") << line;
    EXPECT_TRUE(call.args.empty()) << line;
  }
}

}  // namespace
