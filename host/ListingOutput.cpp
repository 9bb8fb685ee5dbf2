/*
 * Converts listing text into the forms the command prints. ParseDetails splits a detailed listing
 * into ListingEntry values, which FormatDetails writes as columns or tab-separated lines and
 * DetailsJson as JSON, using JsonString and JsonCount for the single values. SystemLineEnds works
 * on plain text and needs no parsing. The functions keep no state.
 */
#include "host/ListingOutput.h"

#include <algorithm>
#include <cstdio>

namespace host {

std::string SystemLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\r\n" becomes "a\r\n", since the first CR is
    // followed by another CR.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::vector<ListingEntry> ParseDetails(const std::string& text) {
  std::vector<ListingEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    ListingEntry e;
    const size_t t1 = line.find('\t');
    // Once a tab is missing, npos is carried through to t3, so testing t3 alone covers all three.
    // Only the first three tabs split the line; later ones stay in the name.
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    const size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    if (t3 == std::string::npos) {
      e.type = "?";
      e.name = line;
    } else {
      e.type = line.substr(0, t1);
      // Two adjacent tabs give an empty field: in "f\t12\t\tx" the tabs are at 1, 4 and 5, so size
      // is "12", time is "" and name is "x".
      e.size = line.substr(t1 + 1, t2 - t1 - 1);
      e.time = line.substr(t2 + 1, t3 - t2 - 1);
      e.name = line.substr(t3 + 1);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string FormatDetails(const std::vector<ListingEntry>& entries, bool aligned) {
  std::string out;
  if (!aligned) {
    for (const ListingEntry& e : entries) out += e.type + "\t" + e.size + "\t" + e.time + "\t" + e.name + "\n";
    return out;
  }
  // The widths need a first pass over all entries. With sizes 5 and 1200 the width is 4, so 5 gets
  // three spaces before it. The name comes last and needs no padding.
  size_t typeWidth = 0, sizeWidth = 0, timeWidth = 0;
  for (const ListingEntry& e : entries) {
    typeWidth = std::max(typeWidth, e.type.size());
    sizeWidth = std::max(sizeWidth, e.size.size());
    timeWidth = std::max(timeWidth, e.time.size());
  }
  for (const ListingEntry& e : entries) {
    out += e.type + std::string(typeWidth - e.type.size(), ' ') + "  ";
    out += std::string(sizeWidth - e.size.size(), ' ') + e.size + "  ";
    out += e.time + std::string(timeWidth - e.time.size(), ' ') + "  ";
    out += e.name + "\n";
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence (no overlong form, no surrogate, at most
    // U+10FFFF) passes as it is.
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    // The length test comes first, so the loop never reads past the end of a sequence cut short.
    bool ok = n != 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    // The second byte decides the special cases: after E0 it must be at least A0, or the form is
    // overlong; after ED it must be below A0, or it is a surrogate.
    if (ok && n == 3) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
    }
    // Likewise, F0 needs at least 90 to avoid an overlong form, and F4 needs less than 90 to stay
    // within U+10FFFF.
    if (ok && n == 4) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    if (ok) {
      out.append(text, i, n);
      i += n;
    } else {
      std::snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
      ++i;
    }
  }
  return out + "\"";
}

// fallback is returned unquoted and unchecked, so it must be valid JSON itself.
std::string JsonCount(const std::string& digits, const char* fallback) {
  bool number = !digits.empty() && digits.size() <= 18;
  for (char c : digits) number = number && c >= '0' && c <= '9';
  return number ? digits : fallback;
}

std::string DetailsJson(const std::vector<ListingEntry>& entries) {
  return JsonArray(entries, [](const ListingEntry& e) {
    return "{\"name\": " + JsonString(e.name) + ", \"type\": " + JsonString(e.type) +
           ", \"size\": " + JsonCount(e.size, "null") +
           ", \"time\": " + (e.time.empty() ? "null" : JsonString(e.time)) + "}";
  });
}

}  // namespace host
