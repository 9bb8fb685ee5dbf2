// One call of the velkftp host, written like a script's call statement:
//
//   Connect "ftp.example.org", , "user", password:="secret"
//   GetFile("a.txt")
//   ReturnMessage
//   Timeout = 30
//
// The member's name, then comma-separated arguments, optionally enclosed in
// one pair of parentheses:
//   "text"        a string; "" inside stands for one double quote
//   123, -7       a decimal integer (16-bit when it fits, as a script passes
//                 small literals, else 32-bit)
//   True, False   booleans (any letter case)
//   (nothing)     a skipped argument: `Connect "h", , "u"`
//   name:=value   a named argument; named ones come after positional ones
// A property is assigned as a script assigns it: the name, "=", one value.
// A ' outside a string starts a comment that runs to the end of the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct CallArgument {
  enum class Kind { Skipped, Text, Integer, Boolean };
  Kind kind = Kind::Skipped;
  std::string name;  // named argument's parameter name; "" when positional
  std::string text;  // Kind::Text, as UTF-8
  int32_t integer = 0;
  bool isShort = false;  // Kind::Integer: fits 16 bits
  bool boolean = false;
};

struct Call {
  std::string name;
  std::vector<CallArgument> args;  // in written order
  // Name = value: a property put; args holds the one value.
  bool assignment = false;
  // The column (from 1) where a ' comment starts; 0 when there is none.
  size_t commentColumn = 0;
};

enum class ParseResult { Ok, Empty, Error };

// Parses one line. Empty for a blank or comment-only line. Error with a
// message naming the column and the kind of error, never quoting the line
// (an argument may be a password), for anything else that is not a call;
// call->name then holds the operation's name when it could be read.
ParseResult ParseCall(const std::string& line, Call* call, std::string* error);

// The call written back in canonical form (for messages and tests).
std::string FormatCall(const Call& call);

}  // namespace host
