// Local file names keep the caller's UTF-16 whole: each unit, paired
// surrogates as one code point, a lone surrogate as its own three bytes,
// so that any name a caller can hold can be opened again.
#include "platform/text/Text.h"
#include "platform/text/Utf8.h"
#include "platform/files/win32/WidePath.h"

#include <cstdint>
#include <cwchar>
#include <new>

namespace platform {
namespace {

// False when path is not generalized UTF-8.
bool Decode(const std::string& path, std::wstring& out) {
  // Appends to out as it goes, so after false out may hold the units decoded before the bad byte.
  // The lead byte tells how many continuation bytes follow, each adding six bits.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path.data());
  const size_t n = path.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    uint32_t code;
    size_t extra;
    if (c < 0x80) {
      code = c, extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      code = c & 0x07, extra = 3;
    } else {
      return false;
    }
    // The sequence must end inside the string: a lead byte E2 with one byte left after it is
    // refused before anything past the end is read.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // The least code each length may carry, indexed by the number of extra bytes. C0 AF decodes to
    // 0x2F, below 0x80, so this overlong slash is refused. Surrogates are let through on purpose:
    // ED A0 80 gives the single unit D800.
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[extra] || code > 0x10FFFF) return false;
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose low ten bits 0x200 give
      // DE00.
      code -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(code));
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string NarrowPath(const wchar_t* path, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint16_t>(path[i]);
    // A high surrogate is joined only with a low one right after it; otherwise c stays as it is
    // and is written alone, which Decode can read back.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
      const uint32_t low = static_cast<uint16_t>(path[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string LocalPathFromWide(const OLECHAR* text) {
  if (text == nullptr) return std::string();
  return NarrowPath(text, std::wcslen(text));
}

// The caller owns the result and releases it with SysFreeString. A path that WidePath cannot turn
// into a name gives an empty string, not null.
BSTR LocalPathToBstr(const std::string& path) {
  const std::wstring wide = WidePath(path);
  BSTR result = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (result == nullptr) throw std::bad_alloc();
  return result;
}

std::string LocalPathText(const std::string& path) {
  const std::wstring wide = WidePath(path);
  return wide.empty() ? path : WideToNarrow(wide.c_str());
}

// Puts exact file names back into a message. Each name is looked for in the form it takes after
// LocalPathText and NarrowToBstr, and that form is replaced by its true UTF-16. Names are handled
// in list order, so a later one also searches text that earlier ones put in.
BSTR NarrowToBstrNaming(const std::string& text, const std::vector<std::string>& localNames) {
  BSTR plain = NarrowToBstr(text);
  std::wstring wide(plain, SysStringLen(plain));
  SysFreeString(plain);
  for (const std::string& name : localNames) {
    if (name.empty()) continue;
    const std::wstring real = WidePath(name);
    const std::string shownNarrow = LocalPathText(name);
    BSTR shownBstr = NarrowToBstr(shownNarrow);
    const std::wstring shown(shownBstr, SysStringLen(shownBstr));
    SysFreeString(shownBstr);
    // An empty search text would match at every position and the loop below would not end.
    if (shown.empty() || real.empty() || shown == real) continue;
    // The search resumes behind the inserted name, so a real name that contains its shown form is
    // not replaced again.
    for (size_t at = wide.find(shown); at != std::wstring::npos; at = wide.find(shown, at + real.size())) {
      wide.replace(at, shown.size(), real);
    }
  }
  BSTR result = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (result == nullptr) throw std::bad_alloc();
  return result;
}

std::wstring WidePath(const std::string& path) {
  std::wstring wide;
  // The system's wide functions stop at a NUL, so a name holding one would open a different,
  // shorter path.
  if (path.find('\0') != std::string::npos) return wide;
  if (Decode(path, wide)) return wide;
  // Drops the units Decode stored before it failed. An empty path decodes successfully, so length
  // is not zero from here on.
  wide.clear();
  const int length = static_cast<int>(path.size());
  int size = MultiByteToWideChar(CP_ACP, 0, path.data(), length, nullptr, 0);
  if (size <= 0) return wide;
  wide.resize(static_cast<size_t>(size));
  size = MultiByteToWideChar(CP_ACP, 0, path.data(), length, wide.data(), size);
  // If the second call fails, the name becomes empty, which callers take as not valid.
  wide.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return wide;
}

}  // namespace platform
