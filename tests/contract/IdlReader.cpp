/*
 * Turns interface-definition text into plain structs in two passes: the whole input is first cut
 * into tokens, then a recursive-descent parser walks the token list once, without going back. Both
 * passes report a problem by throwing with a line number, so the caller gets a complete File or
 * nothing. Each Read function of the parser consumes its own construct and leaves the cursor on
 * the token after it, which is what lets the callers chain them.
 */
#include "tests/contract/IdlReader.h"

#include <cctype>
#include <stdexcept>

namespace idl {
namespace {

struct Token {
  enum Kind { kIdent, kNumber, kString, kPunct, kEnd } kind;
  std::string text;
  int line;
};

// The list always ends with one kEnd token, even for empty input; the parser relies on it to look
// at the current token without a bounds check.
std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  auto fail = [&](const std::string& why) { throw std::runtime_error("line " + std::to_string(line) + ": " + why); };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) fail("unterminated comment");
      // The jump to end + 2 bypasses the branch that counts newlines, so they are counted here;
      // otherwise later errors would name too low a line.
      for (size_t j = i; j < end; ++j) line += s[j] == '\n';
      i = end + 2;
    } else if (c == '"') {
      size_t end = s.find('"', i + 1);
      // Without a further newline find gives npos, which is never below end, so the text passes. A
      // newline before the closing quote is rejected: a string must end on its own line.
      if (end == std::string::npos || s.find('\n', i) < end) fail("unterminated string");
      out.push_back({Token::kString, s.substr(i, end - i + 1), line});
      i = end + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      out.push_back({Token::kIdent, s.substr(start, i - start), line});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Letters are accepted after the first digit, so 0x1F or 4a5b stays one token, and the dot
      // keeps 1.0 whole.
      size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      out.push_back({Token::kNumber, s.substr(start, i - start), line});
    } else if (std::string("[](){},;:*=-").find(c) != std::string::npos) {
      out.push_back({Token::kPunct, std::string(1, c), line});
      ++i;
    } else {
      fail(std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({Token::kEnd, "", line});
  return out;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : m_t(std::move(tokens)) {}

  File ReadFile() {
    File f;
    while (!At(Token::kEnd)) {
      if (AtWord("import")) {
        Next();
        f.imports.push_back(Take(Token::kString).text);
        Expect(";");
        continue;
      }
      // Attributes stand before the keyword that decides who owns them, so they are read first and
      // handed on. An import takes none: "[x] import" ends in the Fail below.
      Attributes attrs = ReadAttributes();
      if (AtWord("interface")) {
        f.interfaces.push_back(ReadInterface(std::move(attrs)));
      } else if (AtWord("dispinterface")) {
        f.dispinterfaces.push_back(ReadDispinterface(std::move(attrs)));
      } else if (AtWord("library")) {
        f.libraries.push_back(ReadLibrary(std::move(attrs)));
      } else {
        Fail("expected import, interface, dispinterface or library");
      }
    }
    return f;
  }

 private:
  Attributes ReadAttributes() {
    Attributes attrs;
    // No list gives an empty map, but "[]" throws, because a name must follow the bracket.
    if (!AtPunct("[")) return attrs;
    Next();
    while (true) {
      const std::string name = Take(Token::kIdent).text;
      std::string arg;
      if (AtPunct("(")) {
        Next();
        // Depth counts open parentheses so that only the matching one ends the argument: for
        // a(f(1)) it goes 1, 2, 1, 0 and arg becomes "f(1)".
        int depth = 1;
        while (true) {
          if (At(Token::kEnd)) Fail("unterminated attribute argument");
          if (AtPunct("(")) ++depth;
          if (AtPunct(")") && --depth == 0) break;
          // Token texts are joined without the blanks between them, so (12ab - 34) gives
          // "12ab-34"; blanks inside a quoted string survive.
          arg += Cur().text;
          Next();
        }
        Next();
      }
      // emplace keeps the first entry and returns false for a repeated name, which would otherwise
      // be lost silently.
      if (!attrs.emplace(name, arg).second) Fail("attribute " + name + " given twice");
      if (AtPunct("]")) break;
      Expect(",");
    }
    Next();
    return attrs;
  }

  Interface ReadInterface(Attributes attrs) {
    Interface itf;
    itf.attrs = std::move(attrs);
    Next();
    itf.name = Take(Token::kIdent).text;
    if (AtPunct(":")) {
      Next();
      itf.base = Take(Token::kIdent).text;
    }
    Expect("{");
    while (!AtPunct("}")) itf.methods.push_back(ReadMethod());
    Next();
    // The closing semicolon is optional here and after a library, but required after a
    // dispinterface or a coclass.
    if (AtPunct(";")) Next();
    return itf;
  }

  // "dispinterface N { properties: methods: ... };" with no properties.
  Interface ReadDispinterface(Attributes attrs) {
    Interface itf;
    itf.attrs = std::move(attrs);
    Next();
    itf.name = Take(Token::kIdent).text;
    Expect("{");
    // Both section labels must be present, in this order, and nothing may stand between them.
    for (const char* section : {"properties", "methods"}) {
      if (!AtWord(section)) Fail(std::string("expected ") + section + ":");
      Next();
      Expect(":");
    }
    while (!AtPunct("}")) itf.methods.push_back(ReadMethod());
    Next();
    Expect(";");
    return itf;
  }

  Method ReadMethod() {
    Method m;
    m.attrs = ReadAttributes();
    m.returnType = Take(Token::kIdent).text;
    m.name = Take(Token::kIdent).text;
    Expect("(");
    // "(void)" and "()" both leave the parameter list empty.
    if (AtWord("void")) {
      Next();
    } else {
      while (!AtPunct(")")) {
        Param p;
        p.attrs = ReadAttributes();
        p.type = Take(Token::kIdent).text;
        while (AtPunct("*")) {
          // Stars are appended to the type, so "long *p" and "long* p" both give "long*".
          p.type += "*";
          Next();
        }
        p.name = Take(Token::kIdent).text;
        m.params.push_back(std::move(p));
        if (!AtPunct(")")) Expect(",");
      }
    }
    Expect(")");
    Expect(";");
    return m;
  }

  Library ReadLibrary(Attributes attrs) {
    Library lib;
    lib.attrs = std::move(attrs);
    Next();
    lib.name = Take(Token::kIdent).text;
    Expect("{");
    while (!AtPunct("}")) {
      if (AtWord("importlib")) {
        Next();
        Expect("(");
        lib.importlibs.push_back(Take(Token::kString).text);
        Expect(")");
        Expect(";");
        continue;
      }
      Coclass c;
      c.attrs = ReadAttributes();
      if (!AtWord("coclass")) Fail("expected importlib or coclass");
      Next();
      c.name = Take(Token::kIdent).text;
      Expect("{");
      while (!AtPunct("}")) {
        Attributes a = ReadAttributes();
        // The keyword must be remembered before Next() moves past it, since it selects the list
        // that receives the name.
        const bool dispatch = AtWord("dispinterface");
        if (!dispatch && !AtWord("interface")) Fail("expected interface or dispinterface in coclass");
        Next();
        (dispatch ? c.dispinterfaces : c.interfaces).emplace_back(std::move(a), Take(Token::kIdent).text);
        Expect(";");
      }
      Next();
      Expect(";");
      lib.coclasses.push_back(std::move(c));
    }
    Next();
    if (AtPunct(";")) Next();
    return lib;
  }

  const Token& Cur() const { return m_t[m_pos]; }
  void Next() {
    // The cursor never passes the final kEnd, so Cur() stays in range however often Next() is
    // called.
    if (m_pos + 1 < m_t.size()) ++m_pos;
  }
  bool At(Token::Kind k) const { return Cur().kind == k; }
  bool AtPunct(const char* p) const { return At(Token::kPunct) && Cur().text == p; }
  bool AtWord(const char* w) const { return At(Token::kIdent) && Cur().text == w; }
  Token Take(Token::Kind k) {
    if (!At(k)) Fail("unexpected '" + Cur().text + "'");
    Token t = Cur();
    Next();
    return t;
  }
  void Expect(const char* p) {
    if (!AtPunct(p)) Fail(std::string("expected '") + p + "', found '" + Cur().text + "'");
    Next();
  }
  [[noreturn]] void Fail(const std::string& why) const {
    throw std::runtime_error("line " + std::to_string(Cur().line) + ": " + why);
  }

  std::vector<Token> m_t;
  size_t m_pos = 0;
};

}  // namespace

File Read(const std::string& text) { return Parser(Tokenize(text)).ReadFile(); }

}  // namespace idl
