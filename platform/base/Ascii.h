// Letter case of A-Z and a-z only: protocol words, registry names and member
// names compare this way whatever the locale, and every other byte or
// character must match exactly.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

template <class Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <class Char>
constexpr Char AsciiUpper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

inline void MakeAsciiLower(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

inline void MakeAsciiUpper(std::string& text) {
  for (char& c : text) c = AsciiUpper(c);
}

// A narrow byte is compared with a wide character as the value 0-255.
template <class CharA, class CharB>
constexpr bool SameNoCase(std::basic_string_view<CharA> a, std::basic_string_view<CharB> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = AsciiLower(static_cast<char32_t>(static_cast<std::make_unsigned_t<CharA>>(a[i])));
    const auto y = AsciiLower(static_cast<char32_t>(static_cast<std::make_unsigned_t<CharB>>(b[i])));
    if (x != y) return false;
  }
  return true;
}

constexpr bool SameNoCase(std::string_view a, std::string_view b) { return SameNoCase<char, char>(a, b); }
constexpr bool SameNoCase(std::u16string_view a, std::string_view b) { return SameNoCase<char16_t, char>(a, b); }

constexpr bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameNoCase(text.substr(0, prefix.size()), prefix);
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform
