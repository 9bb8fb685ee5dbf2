/*
 * Turns one line of script-like text into a Call and writes a Call back as text. ParseCall runs a
 * LineParser, which moves a single position from left to right: first the name, then an assigned
 * value or a list of arguments. A syntax error is thrown from wherever it is found and becomes a
 * message with a column in ParseCall, so no exception of that type leaves it. FormatCall writes
 * one fixed form, without parentheses or comments, that ParseCall reads back to the same
 * arguments.
 */
#include "host/CallSyntax.h"

#include "platform/base/Ascii.h"

namespace host {
namespace {

// These tests cover ASCII only and do not depend on the locale. A name starts with a letter;
// digits and underscores may only follow.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


// Carries the column, counted from 1, from the parser to ParseCall.
struct SyntaxError {
  size_t column;
  std::string what;
};

// Keeps a reference to the line, which must outlive it, and serves for one Parse.
class LineParser {
 public:
  explicit LineParser(const std::string& line) : m_s(line) {}

  ParseResult Parse(Call* call) {
    const ParseResult r = ParseStatement(call);
    // A statement read without error stops at the comment, if there is one. In "Close 'x" the
    // apostrophe is at index 6, so the column is 7.
    if (m_pos < m_s.size() && m_s[m_pos] == '\'') call->commentColumn = m_pos + 1;
    return r;
  }

 private:
  ParseResult ParseStatement(Call* call) {
    SkipBlanks();
    if (AtEnd()) return ParseResult::Empty;
    if (!IsLetter(Peek())) throw Error("expected the name of an operation");
    call->name = Name();
    // Whatever follows Rem is a comment, quoted text included.
    if (platform::SameNoCase(call->name, "Rem")) return ParseResult::Empty;
    // Noted before the blanks are skipped, because arguments without parentheses need a blank
    // after the name unless they start with a quote: Close"x" passes, Close-1 does not.
    const bool spaced = !AtEnd() && IsBlank(Peek());
    SkipBlanks();
    if (AtEnd()) return ParseResult::Ok;
    if (Peek() == '=') {
      ++m_pos;
      SkipBlanks();
      if (AtEnd()) throw Error("nothing assigned to " + call->name);
      CallArgument value;
      Value(&value);
      SkipBlanks();
      if (!AtEnd()) throw Error("unexpected text after the assigned value");
      call->assignment = true;
      call->args.push_back(std::move(value));
      return ParseResult::Ok;
    }
    // A parenthesis opens the list even after a blank, so nothing but a comment may follow its
    // closing one.
    if (Peek() == '(') {
      ++m_pos;
      Arguments(call, true);
      SkipBlanks();
      if (!AtEnd()) throw Error("unexpected text after ')'");
      return ParseResult::Ok;
    }
    if (!spaced && Peek() != '"') throw Error("unexpected character after the name");
    Arguments(call, false);
    return ParseResult::Ok;
  }

  // Reads arguments up to the end of the list. An empty place still adds an argument, left at its
  // default kind, so positions are kept: "a",,"b" gives three, and "a", with its trailing comma
  // gives two.
  void Arguments(Call* call, bool parenthesised) {
    SkipBlanks();
    // Without this, () would give one skipped argument instead of none.
    if (parenthesised && Peek() == ')') {
      ++m_pos;
      return;
    }
    bool sawNamed = false;
    while (true) {
      SkipBlanks();
      const size_t start = m_pos;
      CallArgument arg;
      if (!AtListEnd(parenthesised) && Peek() != ',') {
        if (IsLetter(Peek())) {
          size_t save = m_pos;
          std::string word = Name();
          SkipBlanks();
          if (m_s.compare(m_pos, 2, ":=") == 0) {
            m_pos += 2;
            SkipBlanks();
            arg.name = word;
            if (AtListEnd(parenthesised) || Peek() == ',') throw Error("named argument " + word + " has no value");
          } else {
            // The word was no argument name, so it is put back for Value to read, as True or False
            // for instance.
            m_pos = save;
          }
        }
        Value(&arg);
      }
      // This covers empty places too, so a comma at the end after a named argument is refused. The
      // position goes back so that the column is that of the argument: 9 in "F a:=1, 2".
      if (arg.name.empty() && sawNamed) {
        m_pos = start;
        throw Error("a positional argument cannot follow a named one");
      }
      sawNamed = sawNamed || !arg.name.empty();
      call->args.push_back(std::move(arg));
      SkipBlanks();
      if (!AtEnd() && Peek() == ',') {
        ++m_pos;
        continue;
      }
      if (parenthesised) {
        if (AtEnd() || Peek() != ')') throw Error("expected ',' or ')'");
        ++m_pos;
      } else if (!AtEnd()) {
        throw Error("expected ',' between arguments");
      }
      return;
    }
  }

  // Expects the position on the value's first character and leaves it just after the value.
  void Value(CallArgument* arg) {
    const char c = Peek();
    if (c == '"') {
      arg->kind = CallArgument::Kind::Text;
      const size_t open = m_pos++;
      while (true) {
        // Tests the real end of the line, not AtEnd, so an apostrophe inside a string is text and
        // not a comment.
        if (m_pos >= m_s.size()) {
          m_pos = open;
          throw Error("string without a closing '\"'");
        }
        char ch = m_s[m_pos++];
        if (ch == '"') {
          // A doubled quote stands for one quote, so "a""b" reads as a"b; a single one closes the
          // string.
          if (m_pos < m_s.size() && m_s[m_pos] == '"') {
            arg->text += '"';
            ++m_pos;
            continue;
          }
          return;
        }
        arg->text += ch;
      }
    }
    if (IsDigit(c) || c == '-' || c == '+') {
      const size_t start = m_pos;
      const bool negative = c == '-';
      if (c == '-' || c == '+') ++m_pos;
      if (AtEnd() || !IsDigit(Peek())) throw Error("expected digits after the sign");
      int64_t value = 0;
      bool overflow = false;
      while (!AtEnd() && IsDigit(Peek())) {
        value = value * 10 + (Peek() - '0');
        // The limit is the magnitude of the lowest 32-bit number, so that -2147483648 can be read;
        // without the minus sign it is refused below.
        if (value > 2147483648LL) overflow = true;
        // Once too large, the value is held at 2147483649, so the next multiplication by ten stays
        // within 64 bits however many digits follow.
        if (overflow) value = 2147483648LL + 1;
        ++m_pos;
      }
      if (!AtEnd() && IsNameChar(Peek())) throw Error("a number is written in decimal digits only");
      if (negative) value = -value;
      if (overflow || value > 2147483647LL || value < -2147483648LL) {
        m_pos = start;
        throw Error("a number that does not fit 32 bits");
      }
      arg->kind = CallArgument::Kind::Integer;
      arg->integer = static_cast<int32_t>(value);
      // Tells whether the number also fits 16 bits: true for 32767, false for 32768.
      arg->isShort = value >= -32768 && value <= 32767;
      return;
    }
    if (IsLetter(c)) {
      const size_t start = m_pos;
      std::string word = Name();
      if (platform::SameNoCase(word, "True") || platform::SameNoCase(word, "False")) {
        arg->kind = CallArgument::Kind::Boolean;
        arg->boolean = platform::SameNoCase(word, "True");
        return;
      }
      // Back to the start of the word, so that the error's column points there and not behind it.
      m_pos = start;
      throw Error("unknown value (expected a \"string\", a number, True or False)");
    }
    throw Error("unexpected character");
  }

  std::string Name() {
    const size_t start = m_pos;
    while (!AtEnd() && IsNameChar(Peek())) ++m_pos;
    return m_s.substr(start, m_pos - start);
  }

  void SkipBlanks() {
    while (m_pos < m_s.size() && IsBlank(m_s[m_pos])) ++m_pos;
  }

  // The end of the line, or a comment, which runs to the end of the line.
  bool AtEnd() const { return m_pos >= m_s.size() || m_s[m_pos] == '\''; }
  bool AtListEnd(bool parenthesised) const { return AtEnd() || (parenthesised && m_s[m_pos] == ')'); }
  // At the very end of the line this gives the null character that std::string keeps there, which
  // matches no syntax character.
  char Peek() const { return m_s[m_pos]; }

  // Only builds the error; the caller throws it. The column comes from the current position, so a
  // caller that means an earlier place moves back first.
  SyntaxError Error(const std::string& what) const { return SyntaxError{m_pos + 1, what}; }

  const std::string& m_s;
  size_t m_pos = 0;
};

}  // namespace

// Sets both outputs on every call: error is empty unless the result is Error, and call holds
// arguments only when it is Ok.
ParseResult ParseCall(const std::string& line, Call* call, std::string* error) {
  *call = Call{};
  error->clear();
  try {
    LineParser parser(line);
    ParseResult r = parser.Parse(call);
    // Drops the name Rem, which the parser had already stored.
    if (r == ParseResult::Empty) *call = Call{};
    return r;
  } catch (const SyntaxError& e) {
    *error = "column " + std::to_string(e.column) + ": " + e.what;
    // The operation's name, when it was read, stays to name the call.
    *call = Call{call->name, {}};
    return ParseResult::Error;
  }
}

// Parentheses, extra blanks and a plus sign are not kept: F( "a",+5 ) comes out as F "a", 5.
std::string FormatCall(const Call& call) {
  std::string out = call.name;
  for (size_t i = 0; i < call.args.size(); ++i) {
    const CallArgument& a = call.args[i];
    out += call.assignment ? " = " : i == 0 ? " " : ", ";
    if (!a.name.empty()) out += a.name + ":=";
    switch (a.kind) {
      case CallArgument::Kind::Skipped:
        // Nothing is written, since the commas around it hold the place.
        break;
      case CallArgument::Kind::Text:
        out += '"';
        for (char c : a.text) {
          out += c;
          // Doubles a quote inside the text, the form that Value turns back into one.
          if (c == '"') out += '"';
        }
        out += '"';
        break;
      case CallArgument::Kind::Integer:
        out += std::to_string(a.integer);
        break;
      case CallArgument::Kind::Boolean:
        out += a.boolean ? "True" : "False";
        break;
    }
  }
  return out;
}

}  // namespace host
