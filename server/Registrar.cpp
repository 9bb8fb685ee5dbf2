/*
 * Turns a registration script into registry changes, or takes them back. Expand fills in the
 * %NAME% marks, Tokenizer cuts the resulting text into tokens on demand, and Parser builds a tree
 * of Node from them by recursive descent. Apply or Reverse then walks that tree with the editor
 * that RegistryUpdate hands to the callback in Run. Trouble travels as two exception types,
 * ScriptError while reading the script and Failure during the update, and Run turns both into a
 * result code and the text for LastError.
 */
#include "server/Registrar.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/base/Ascii.h"
#include "platform/objects/Registry.h"

namespace {

struct ScriptError {
  std::string message;
};

// The kind keeps quoted text apart from bare words: a quoted '{' or 'val' is kQuoted, so the
// parser takes it as a name and not as structure or a keyword.
struct Token {
  enum Kind { kWord, kQuoted, kOpen, kClose, kEquals, kEnd } kind;
  std::string text;
  int line;
};

struct Node {
  bool isValue = false;  // a "val" entry
  bool noRemove = false;
  bool forceRemove = false;
  std::string name;
  // Unset means that the key gets no default value, which differs from a set but empty text. For a
  // val entry, the parser insists on a text.
  std::optional<std::string> data;
  std::vector<Node> children;
};

std::string Expand(const std::string& script,
                   const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string out;
  out.reserve(script.size());
  int line = 1;
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c == '\n') ++line;
    if (c != '%') {
      out += c;
      continue;
    }
    // The closing '%' must come before the next line break. That also keeps the line count right,
    // since the jump to end passes over no newline.
    size_t end = script.find('%', i + 1);
    size_t newline = script.find('\n', i + 1);
    if (end == std::string::npos || (newline != std::string::npos && newline < end)) {
      throw ScriptError{"line " + std::to_string(line) + ": '%' without a closing '%'"};
    }
    std::string name = script.substr(i + 1, end - i - 1);
    i = end;
    if (name.empty()) {
      out += '%';
      continue;
    }
    const std::string* value = nullptr;
    // There is no break after a match, so the last pair with this name wins: after adding A=1 and
    // then a=2, %A% gives 2.
    for (const auto& r : replacements) {
      if (platform::SameNoCase(name, r.first.c_str())) value = &r.second;
    }
    if (!value) throw ScriptError{"line " + std::to_string(line) + ": no replacement for %" + name + "%"};
    out += *value;
  }
  return out;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string text) : m_text(std::move(text)) {}

  Token Next() {
    while (m_pos < m_text.size() && IsSpace(m_text[m_pos])) {
      if (m_text[m_pos] == '\n') ++m_line;
      ++m_pos;
    }
    if (m_pos >= m_text.size()) return {Token::kEnd, "", m_line};
    if (m_text[m_pos] == '\'') return Quoted();
    size_t start = m_pos;
    // A word runs to the next white space, so braces and '=' are structure only when they stand
    // alone: {96F0} is one word, and so is a=b.
    while (m_pos < m_text.size() && !IsSpace(m_text[m_pos])) {
      if (m_text[m_pos] == '\'') {
        throw ScriptError{"line " + std::to_string(m_line) + ": quote inside the word '" +
                          m_text.substr(start, m_pos - start) + "'"};
      }
      ++m_pos;
    }
    std::string word = m_text.substr(start, m_pos - start);
    if (word == "{") return {Token::kOpen, word, m_line};
    if (word == "}") return {Token::kClose, word, m_line};
    if (word == "=") return {Token::kEquals, word, m_line};
    return {Token::kWord, word, m_line};
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

  // Starts on the opening quote. The text may span lines, so the token keeps the line where it
  // began. In 'It''s' the doubled quote adds one quote and the loop goes on, which yields It's.
  Token Quoted() {
    int startLine = m_line;
    std::string text;
    ++m_pos;
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos++];
      if (c == '\n') ++m_line;
      if (c != '\'') {
        text += c;
        continue;
      }
      if (m_pos < m_text.size() && m_text[m_pos] == '\'') {
        text += '\'';
        ++m_pos;
        continue;
      }
      if (m_pos < m_text.size() && !IsSpace(m_text[m_pos])) {
        throw ScriptError{"line " + std::to_string(m_line) + ": text right after the quoted '" + text + "'"};
      }
      return {Token::kQuoted, text, startLine};
    }
    throw ScriptError{"line " + std::to_string(startLine) + ": unterminated quoted text"};
  }

  std::string m_text;
  size_t m_pos = 0;
  int m_line = 1;
};

class Parser {
 public:
  // Loads the first token, because the parsing methods expect m_tok to hold the next unread one.
  explicit Parser(std::string text) : m_tokens(std::move(text)) { Advance(); }

  // The script: one or more root blocks, all for the classes root.
  std::vector<Node> Script() {
    std::vector<Node> keys;
    if (m_tok.kind == Token::kEnd) throw Error("the script is empty");
    while (m_tok.kind != Token::kEnd) {
      if (m_tok.kind != Token::kWord || !(platform::SameNoCase(m_tok.text, "HKCR") || platform::SameNoCase(m_tok.text, "HKEY_CLASSES_ROOT"))) {
        throw Error("expected HKCR, found " + Describe());
      }
      Advance();
      Expect(Token::kOpen, "'{' after HKCR");
      Block(&keys);
    }
    return keys;
  }

 private:
  // Entries up to and including the closing brace.
  void Block(std::vector<Node>* into) {
    // The root block counts as depth 1, so 64 levels pass and the 65th throws.
    if (++m_depth > kMaxDepth) throw Error("keys nested too deeply");
    while (m_tok.kind != Token::kClose) {
      if (m_tok.kind == Token::kEnd) throw Error("missing '}'");
      into->push_back(Entry());
    }
    --m_depth;
    Advance();
  }

  Node Entry() {
    Node node;
    // Keywords are recognised only as bare words before the name, so a key that is really called
    // Delete or val has to be quoted.
    while (m_tok.kind == Token::kWord) {
      if (platform::SameNoCase(m_tok.text, "NoRemove")) {
        node.noRemove = true;
      } else if (platform::SameNoCase(m_tok.text, "ForceRemove")) {
        node.forceRemove = true;
      } else if (platform::SameNoCase(m_tok.text, "val")) {
        node.isValue = true;
      } else if (platform::SameNoCase(m_tok.text, "Delete")) {
        throw Error("the keyword Delete is not supported");
      } else {
        break;
      }
      Advance();
    }
    if (m_tok.kind != Token::kWord && m_tok.kind != Token::kQuoted) throw Error("expected a name, found " + Describe());
    if (node.noRemove && node.forceRemove) throw Error("'" + m_tok.text + "' is both NoRemove and ForceRemove");
    if (node.isValue && (node.noRemove || node.forceRemove)) {
      throw Error("NoRemove and ForceRemove apply to keys, not to the value '" + m_tok.text + "'");
    }
    node.name = m_tok.text;
    if (!node.isValue && node.name.empty()) throw Error("empty key name");
    // Join puts a backslash between levels, so a name holding one would span several levels and
    // the node would no longer stand for a single key.
    if (!node.isValue && node.name.find('\\') != std::string::npos) {
      throw Error("key name '" + node.name + "' holds a backslash");
    }
    Advance();
    if (m_tok.kind == Token::kEquals) {
      Advance();
      if (m_tok.kind != Token::kWord) throw Error("expected a value type after '=', found " + Describe());
      if (!platform::SameNoCase(m_tok.text, "s")) throw Error("value type '" + m_tok.text + "' is not supported (only s)");
      Advance();
      if (m_tok.kind != Token::kQuoted) throw Error("expected a quoted text after 's', found " + Describe());
      node.data = m_tok.text;
      Advance();
    } else if (node.isValue) {
      throw Error("expected '=' after val " + node.name);
    }
    if (m_tok.kind == Token::kOpen) {
      if (node.isValue) throw Error("the value '" + node.name + "' cannot have subkeys");
      Advance();
      Block(&node.children);
    }
    return node;
  }

  void Advance() { m_tok = m_tokens.Next(); }

  void Expect(Token::Kind kind, const std::string& what) {
    if (m_tok.kind != kind) throw Error("expected " + what + ", found " + Describe());
    Advance();
  }

  std::string Describe() const {
    switch (m_tok.kind) {
      case Token::kEnd: return "the end of the script";
      case Token::kQuoted: return "'" + m_tok.text + "'";
      default: return "\"" + m_tok.text + "\"";
    }
  }

  // Takes the line from the current token, so the message points at the token at hand only if
  // Advance has not yet moved past it.
  ScriptError Error(const std::string& what) const {
    return ScriptError{"line " + std::to_string(m_tok.line) + ": " + what};
  }

  // Registry paths are far shallower; the bound keeps hostile scripts from
  // exhausting the stack.
  static constexpr int kMaxDepth = 64;

  Tokenizer m_tokens;
  Token m_tok{Token::kEnd, "", 0};
  int m_depth = 0;
};

// An empty parent is the classes root and adds no separator: "" and CLSID give CLSID, while CLSID
// and X give CLSID\X.
std::string Join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "\\" + name;
}

struct Failure {
  HRESULT hr;
  std::string message;
};

// Only failure codes throw. Success codes other than S_OK pass, which Reverse relies on after
// KeyExists. The registry's own explanation is added when there is one.
void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) {
    std::string why = registry::RegistryLastError();
    throw Failure{hr, what + (why.empty() ? std::string() : ": " + why)};
  }
}

void Apply(registry::Editor& reg, const std::string& parent, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.isValue) {
      Check(reg.SetValue(parent, n.name, *n.data), "cannot set value '" + n.name + "' of " + parent);
      continue;
    }
    const std::string path = Join(parent, n.name);
    // Must come before CreateKey: the old subtree goes first, and the key is then built up anew
    // from the script.
    if (n.forceRemove) Check(reg.DeleteKey(path), "cannot remove " + path);
    Check(reg.CreateKey(path), "cannot create " + path);
    if (n.data) Check(reg.SetValue(path, "", *n.data), "cannot set the default value of " + path);
    Apply(reg, path, n.children);
  }
}

// keepOutsideNoRemove: what lies at this level outside a NoRemove key stays.
void Reverse(registry::Editor& reg, const std::string& parent, const std::vector<Node>& nodes,
             bool keepOutsideNoRemove = false) {
  // A key without NoRemove is deleted whole, so its children are not visited, and a NoRemove
  // further down inside it has no effect.
  for (const Node& n : nodes) {
    if (n.isValue) {
      if (!keepOutsideNoRemove)
        Check(reg.DeleteValue(parent, n.name), "cannot remove value '" + n.name + "' of " + parent);
      continue;
    }
    const std::string path = Join(parent, n.name);
    if (n.noRemove) {
      HRESULT exists = reg.KeyExists(path);
      Check(exists, "cannot read " + path);
      // The flag falls back to false here, so entries below a NoRemove key are deleted in both
      // modes. With Name.1 and NoRemove CLSID at the root and {X} under CLSID,
      // UnregisterBelowNoRemove keeps Name.1 and CLSID but deletes {X}.
      if (exists == S_OK) Reverse(reg, path, n.children);
    } else if (!keepOutsideNoRemove) {
      Check(reg.DeleteKey(path), "cannot remove " + path);
    }
  }
}

}  // namespace

void Registrar::AddReplacement(const std::string& name, const std::string& value) {
  m_replacements.emplace_back(name, value);
}

HRESULT Registrar::Register(const std::string& script) { return Run(script, Mode::kRegister); }

HRESULT Registrar::Unregister(const std::string& script) { return Run(script, Mode::kUnregister); }

HRESULT Registrar::UnregisterBelowNoRemove(const std::string& script) {
  return Run(script, Mode::kUnregisterBelowNoRemove);
}

HRESULT Registrar::Run(const std::string& script, Mode mode) {
  m_lastError.clear();
  try {
    std::vector<Node> keys;
    try {
      keys = Parser(Expand(script, m_replacements)).Script();
    } catch (const ScriptError& e) {
      m_lastError = "registration script, " + e.message;
      return kScriptError;
    }
    std::string failure;
    HRESULT hr = registry::RegistryUpdate([&](registry::Editor& reg) -> HRESULT {
      // Failure ends inside the callback and becomes its return value; the message gets out
      // through the captured string.
      try {
        if (mode == Mode::kRegister) {
          Apply(reg, "", keys);
        } else {
          Reverse(reg, "", keys, mode == Mode::kUnregisterBelowNoRemove);
        }
        return S_OK;
      } catch (const Failure& f) {
        failure = f.message;
        return f.hr;
      }
    });
    if (FAILED(hr)) {
      // The string is empty when the error did not come from Check. The registry's text is used
      // then, and a fixed one if that is empty too, so a failed update leaves some explanation.
      m_lastError = failure.empty() ? registry::RegistryLastError() : failure;
      if (m_lastError.empty()) m_lastError = "the registry update failed";
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  } catch (const std::bad_alloc&) {
    m_lastError = "out of memory";
    return E_OUTOFMEMORY;
  }
}
