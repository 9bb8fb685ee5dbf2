/*
 * Makes text harmless to print on a terminal by decoding it as UTF-8: printable sequences are
 * copied, while control characters and invalid bytes become visible \xNN escapes. Line ends
 * survive as LF.
 */
#include "host/TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace host {
namespace {

// The length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t SequenceLength(const std::string& text, size_t i, uint32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t extra;
  uint32_t c, min;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1Fu, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0Fu, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // The sequence's last byte must lie inside the text; a truncated one is invalid.
  if (i + extra >= text.size()) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3Fu);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end: C0 AF decodes to 0x2F, below
  // its minimum 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return extra + 1;
}

// Includes DEL and the C1 range, which arrives as two bytes: C2 9B is 0x9B.
bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void AppendEscaped(std::string& out, unsigned char b) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", b);
  out += hex;
}

}  // namespace

std::string ForTerminal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t n = SequenceLength(text, i, &code);
    // A line end (a listing's lines) stays one: LF, or CR LF as LF.
    if (code == '\n' || (code == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      out += '\n';
      i += code == '\n' ? 1 : 2;
      continue;
    }
    if (n == 0 || IsControl(code)) {
      // An invalid lead costs one byte only, so E2 28 gives "\xe2(" and decoding resumes at the
      // parenthesis.
      for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
      i += n == 0 ? 1 : n;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace host
