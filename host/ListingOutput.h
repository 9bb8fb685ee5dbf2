// What velkftp prints for results meant for people and for scripts: lines
// in the system's own line ends, a detailed listing as aligned columns or
// tab-separated fields, and JSON.
#pragma once

#include <string>
#include <vector>

namespace host {

// text with every CR LF turned into a bare LF (a listing comes with CR LF
// from the component; a lone CR stays, it is the server's text).
std::string SystemLineEnds(const std::string& text);

// One entry of a detailed listing: the component's "type TAB size TAB time
// TAB name" line. size and time are "" where the server gave none.
struct ListingEntry {
  std::string type, size, time, name;
};

// The entries of a detailed listing text (CR LF or LF lines); a line that
// does not have four fields becomes an entry of type "?" named by the line.
std::vector<ListingEntry> ParseDetails(const std::string& text);

// The entries as lines: with aligned columns (sizes to the right, for a
// terminal) or as tab-separated fields (for a pipe), each line ended by LF.
std::string FormatDetails(const std::vector<ListingEntry>& entries, bool aligned);

// text as a JSON string, quotes included. A byte that is not part of valid
// UTF-8 is written \udcXX (XX its value), the surrogate escape of Python
// and of the component's own wide strings, so no name is lost.
std::string JsonString(const std::string& text);

// The entries as a JSON array of {"name", "type", "size", "time"}; size is a
// number or null, time a string or null.
std::string DetailsJson(const std::vector<ListingEntry>& entries);
// A JSON array of one object per item, each written by object, one a line.
template <typename Item, typename Object>
std::string JsonArray(const std::vector<Item>& items, Object&& object) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + object(items[i]);
  return out + (items.empty() ? "]\n" : "\n]\n");
}
// The digits as a JSON number when they are one it can carry exactly
// (18 digits at the most), else fallback.
std::string JsonCount(const std::string& digits, const char* fallback);

}  // namespace host
