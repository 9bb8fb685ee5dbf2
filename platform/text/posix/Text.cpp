// UTF-8 stands in for the ANSI code page. A byte that is no part of valid
// UTF-8 (a Latin-1 name from a server, say) becomes the lone surrogate
// U+DC80 to U+DCFF, which no valid text holds, and turns back into the same
// byte: a name read from the server can always be sent back to it.
#include "platform/text/Text.h"
#include "platform/text/Utf8.h"

#include <cstdint>
#include <cstdio>
#include <new>

namespace platform {

namespace {

void AppendUtf16(std::u16string& out, uint32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
  }
}

bool IsHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

constexpr uint32_t kEscapedByte = 0xDC00;
bool IsEscapedByte(uint32_t c) { return c >= kEscapedByte + 0x80 && c <= kEscapedByte + 0xFF; }

// Decodes one UTF-8 sequence at s[i]; false for a malformed one (overlong
// forms, surrogates and values past U+10FFFF included).
bool DecodeUtf8(const std::string& s, size_t& i, uint32_t& c) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t extra = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    c = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + extra >= s.size()) return false;
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || IsHigh(c) || IsLow(c)) return false;
  i += extra + 1;
  return true;
}

void AppendEscaped(std::string& out, const std::string& text, size_t from, size_t count) {
  for (size_t k = from; k < from + count; ++k) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[k]));
    out += hex;
  }
}

}  // namespace

std::string WideToNarrow(const OLECHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; text[i] != 0; ++i) {
    const uint32_t c = static_cast<uint16_t>(text[i]);
    if (IsHigh(c) && IsLow(static_cast<uint16_t>(text[i + 1]))) {
      const uint32_t low = static_cast<uint16_t>(text[++i]);
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
    } else if (IsEscapedByte(c)) {
      out.push_back(static_cast<char>(c - kEscapedByte));
    } else if (IsHigh(c) || IsLow(c)) {
      out.push_back('?');
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

BSTR NarrowToBstr(const std::string& text) {
  std::u16string wide;
  for (size_t i = 0; i < text.size() && text[i] != '\0';) {
    uint32_t c = 0;
    if (DecodeUtf8(text, i, c)) {
      AppendUtf16(wide, c);
    } else {
      wide.push_back(static_cast<char16_t>(kEscapedByte + static_cast<unsigned char>(text[i])));
      ++i;
    }
  }
  BSTR result = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (result == nullptr) throw std::bad_alloc();
  return result;
}

std::string EscapeControls(const std::string& text, bool keepLineEnds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (keepLineEnds && (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      out += '\n';
      i += text[i] == '\n' ? 1 : 2;
      continue;
    }
    const size_t start = i;
    uint32_t c = 0;
    if (!DecodeUtf8(text, i, c)) {
      AppendEscaped(out, text, start, 1);
      i = start + 1;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      AppendEscaped(out, text, start, i - start);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

}  // namespace platform
