/*
 * Turns file names from a listing into names this system can hold, and local names into the bytes
 * to send. LocalNameOf refuses a name rather than altering it, LocalNameKey folds case so that two
 * spellings can be compared, and WireNameOf picks the encoding for sending. They share no state;
 * each widens its input with WidePath and works on UTF-16. Where a name is refused, the output
 * string keeps what it held.
 */
#include "platform/files/LocalNames.h"

#include <windows.h>

#include "platform/files/win32/WidePath.h"

namespace platform {
namespace {

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// The system opens the device whatever follows a dot, and ignores blanks
// before it.
bool IsDeviceName(const std::wstring& name) {
  // A name without a dot gives npos, so substr takes it whole. "nul .tar.gz" becomes "nul ", then
  // "nul", then "NUL", and is refused.
  std::wstring base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = Upper(c);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (base == device) return true;
  // The size test keeps names such as "COM10" and "COMET" out: just one character may follow the
  // three letters.
  if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
    const wchar_t digit = base[3];
    // Superscript one, two and three count as digits here.
    return (digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  }
  return false;
}

bool HasLoneSurrogate(const std::wstring& wide) {
  for (size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      // Steps over the low half of a pair, which would otherwise be met by itself and taken for a
      // lone surrogate.
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool LocalNameOf(const std::string& listed, std::string& local) {
  const std::wstring wide = WidePath(listed);
  // Windows drops a trailing dot or blank when it opens a name, so "a." would land on the file
  // "a".
  if (wide.empty() || wide.back() == L'.' || wide.back() == L' ') return false;
  for (wchar_t c : wide)
    if (c < 0x20 || std::wstring(L"<>:\"/\\|?*").find(c) != std::wstring::npos) return false;
  if (IsDeviceName(wide)) return false;
  local = NarrowPath(wide.data(), wide.size());
  return true;
}

// "Readme.txt" and "README.txt" both give "README.TXT". The invariant locale keeps the key the
// same whatever language the user has set. A name that cannot be widened or mapped serves as its
// own key, so it matches its exact spelling alone.
std::string LocalNameKey(const std::string& local) {
  std::wstring wide = WidePath(local);
  const int length = static_cast<int>(wide.size());
  if (length == 0) return local;
  std::wstring upper(wide.size(), L'\0');
  const int made = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.data(), length, upper.data(), length);
  if (made <= 0) return local;
  upper.resize(static_cast<size_t>(made));
  return NarrowPath(upper.data(), upper.size());
}

bool WireNameOf(const std::string& local, const std::function<bool()>& takesUtf8, std::string& wire) {
  bool ascii = true;
  for (unsigned char c : local) ascii = ascii && c < 0x80;
  if (ascii) {
    wire = local;
    return true;
  }
  const std::wstring wide = WidePath(local);
  if (wide.empty()) return false;
  const UINT page = GetACP();
  // takesUtf8 is asked only for a non-ASCII name on a system whose code page is not UTF-8.
  if (page == CP_UTF8 || takesUtf8()) {
    // NarrowPath would write a lone surrogate as three bytes that are not valid UTF-8.
    if (HasLoneSurrogate(wide)) return false;
    wire = NarrowPath(wide.data(), wide.size());
    return true;
  }
  const int length = static_cast<int>(wide.size());
  BOOL usedDefault = FALSE;
  // Without this flag code page 1252 turns "ā" into a plain "a" and reports no loss.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int size = WideCharToMultiByte(page, flags, wide.data(), length, nullptr, 0, nullptr, &usedDefault);
  if (size <= 0) {
    // Code pages that take no flags; the round trip below still tells.
    flags = 0;
    usedDefault = FALSE;
    size = WideCharToMultiByte(page, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
  }
  if (size <= 0 || usedDefault) return false;
  std::string narrow(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(page, flags, wide.data(), length, narrow.data(), size, nullptr, nullptr) != size)
    return false;
  // Whatever the flags, only a name that reads back as itself is sent.
  std::wstring back(static_cast<size_t>(size), L'\0');
  // On page 1252 "é" becomes the byte E9 and reads back as "é", so it passes; a Cyrillic letter
  // has no byte there and was refused above through usedDefault.
  const int read = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, narrow.data(), size, back.data(), size);
  if (read <= 0) return false;
  back.resize(static_cast<size_t>(read));
  if (back != wide) return false;
  wire = narrow;
  return true;
}

}  // namespace platform
