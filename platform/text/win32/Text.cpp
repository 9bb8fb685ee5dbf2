// Narrow text is the system's ANSI code page, as every "A" call of the
// platform reads it: file names given by a script reach CreateFileA intact.
#include "platform/text/Text.h"

#include <cstdio>
#include <cwchar>
#include <new>
#include <vector>

namespace platform {

std::string WideToNarrow(const OLECHAR* text) {
  std::string out;
  if (text == nullptr || text[0] == 0) return out;
  const int length = static_cast<int>(std::wcslen(text));
  // No best-fit guesses: a character the code page lacks becomes its
  // default character rather than a look-alike (a path must not change
  // meaning on the way through).
  int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw std::bad_alloc();
  out.resize(static_cast<size_t>(size));
  int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, out.data(), size, nullptr, nullptr);
  if (written <= 0) written = WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), size, nullptr, nullptr);
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

BSTR NarrowToBstr(const std::string& text) {
  const std::string::size_type nul = text.find('\0');
  const int length = static_cast<int>(nul == std::string::npos ? text.size() : nul);
  std::vector<OLECHAR> wide;
  if (length > 0) {
    int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (size > 0) {
      wide.resize(static_cast<size_t>(size));
      size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), size);
      wide.resize(size > 0 ? static_cast<size_t>(size) : 0);
    }
  }
  BSTR result = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (result == nullptr) throw std::bad_alloc();
  return result;
}

std::string EscapeControls(const std::string& text, bool keepLineEnds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (keepLineEnds && (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      out += '\n';
      if (c == '\r') ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace platform
