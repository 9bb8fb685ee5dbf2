/*
 * Finds the logon data for a host in the text of a netrc file. LookUpNetrc pulls words from
 * Tokens, collects every entry in file order, and searches them only after reading, so a default
 * entry loses to a matching machine wherever it stands.
 */
#include "host/Netrc.h"

#include <vector>

#include "platform/base/Ascii.h"

namespace host {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Holds a reference to the text, which must outlive it. Next and SkipMacro move the same position.
class Tokens {
 public:
  explicit Tokens(const std::string& text) : m_s(text) {}

  bool Next(std::string* token) {
    token->clear();
    while (m_pos < m_s.size() && Blank(m_s[m_pos])) ++m_pos;
    if (m_pos >= m_s.size()) return false;
    if (m_s[m_pos] == '"') {
      ++m_pos;
      while (m_pos < m_s.size() && m_s[m_pos] != '"') {
        // A backslash is dropped and the character after it taken as it is, so \" does not end the
        // token. A backslash at the very end of the text is kept.
        if (m_s[m_pos] == '\\' && m_pos + 1 < m_s.size()) ++m_pos;
        *token += m_s[m_pos++];
      }
      // A missing closing quote is tolerated: the token then runs to the end of the text.
      if (m_pos < m_s.size()) ++m_pos;
      return true;
    }
    while (m_pos < m_s.size() && !Blank(m_s[m_pos])) {
      if (m_s[m_pos] == '\\' && m_pos + 1 < m_s.size()) ++m_pos;
      *token += m_s[m_pos++];
    }
    return true;
  }

  // A macro's body: to the first empty line.
  void SkipMacro() {
    const size_t end = m_s.find("\n\n", m_pos);
    m_pos = end == std::string::npos ? m_s.size() : end + 2;
  }

 private:
  const std::string& m_s;
  size_t m_pos = 0;
};

struct Entry {
  bool isDefault = false;
  std::string machine;
  NetrcEntry values;
};

}  // namespace

NetrcEntry LookUpNetrc(const std::string& text, const std::string& host, const std::string& user) {
  std::vector<Entry> entries;
  Tokens tokens(text);
  std::string token;
  while (tokens.Next(&token)) {
    if (token == "machine") {
      entries.emplace_back();
      if (!tokens.Next(&entries.back().machine)) break;
    } else if (token == "default") {
      entries.emplace_back();
      entries.back().isDefault = true;
    } else if (token == "macdef") {
      // The macro's name must be consumed before its body is skipped; otherwise words in the body
      // could be read as keywords.
      tokens.Next(&token);
      tokens.SkipMacro();
    } else if (token == "login" || token == "password" || token == "account") {
      std::string value;
      if (!tokens.Next(&value)) break;
      if (entries.empty()) continue;  // before any machine: belongs to none
      NetrcEntry& e = entries.back().values;
      if (token == "login") {
        e.login = value;
      } else if (token == "password") {
        e.password = value;
        e.hasPassword = true;
      } else {
        e.account = value;
      }
    }
  }
  // Pass 0 tries machine entries, pass 1 the default ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Entry& e : entries) {
      const bool applies = pass == 0 ? !e.isDefault && platform::SameNoCase(e.machine, host) : e.isDefault;
      if (!applies) continue;
      // An entry without a login fits any user; the caller then finds out.login empty.
      if (!user.empty() && !e.values.login.empty() && e.values.login != user) continue;
      NetrcEntry out = e.values;
      out.found = true;
      return out;
    }
  }
  return NetrcEntry{};
}

}  // namespace host
