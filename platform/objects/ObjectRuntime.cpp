/*
 * Converts GUIDs to and from their braced 38-character text; the parser fills the caller's GUID
 * only once the whole text has passed.
 */
#include "platform/objects/ObjectRuntime.h"

#include <cstdio>

#include "platform/base/Ascii.h"

namespace platform {

std::string GuidToString(const GUID& g) {
  // 38 characters and the closing NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool GuidFromString(const std::string& text, GUID* guid) {
  // {8-4-4-4-12}: positions of the hyphens and braces are fixed.
  if (guid == nullptr || text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  uint8_t bytes[16];
  size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    // The first four bytes take positions 1 to 8, so a hyphen is due at 9; anywhere else it fails
    // as a digit.
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    const int hi = HexDigit(text[pos]);
    const int lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  if (pos != 37) return false;
  // The bytes are in text order, so shifting turns "12345678" into 0x12345678 whatever the
  // machine's byte order.
  guid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return true;
}

}  // namespace platform
