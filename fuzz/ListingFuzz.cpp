// The listing parser on arbitrary server output: never crashes, every line
// it hands out ends in CR LF and starts with one of the four types, and a
// listing read in pieces through a spool gives what the whole text gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/Listing.h"

namespace {

void CheckLines(const std::string& out, bool typed) {
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) std::abort();
    const std::string line = out.substr(start, end - start);
    if (line.find('\n') != std::string::npos) std::abort();
    if (typed && line.rfind("file\t", 0) != 0 && line.rfind("dir\t", 0) != 0 && line.rfind("link\t", 0) != 0 &&
        line.rfind("?\t", 0) != 0)
      std::abort();
    start = end + 2;
  }
}

// raw fed in two pieces, cut at cut, and read back from the spool.
std::string Pieces(const std::string& raw, size_t cut, listing::Style style, int month) {
  listing::Spooled entries;
  listing::LineSplitter lines;
  auto add = [&](const std::string& line) {
    listing::Entry entry;
    if (listing::EntryOfLine(style, line, 2026, month, entry)) entries.Add(entry);
  };
  lines.Feed(raw.data(), cut, add);
  lines.Feed(raw.data() + cut, raw.size() - cut, add);
  lines.Finish(add);
  std::string out;
  listing::Spooled::Reader reader(entries);
  listing::Entry entry;
  while (reader.Next(entry)) out += listing::Format(entry);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the month of "now" and a zone offset, the rest is
  // the listing.
  const int month = data[0] % 12 + 1;
  const int offsetMinutes = (static_cast<int>(data[0]) - 128) * 7;
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckLines(listing::FromNlst(raw), false);
  CheckLines(listing::FromMlsd(raw), true);
  CheckLines(listing::FromList(raw, 2026, month), true);
  CheckLines(listing::FromList(raw, 9999, month, offsetMinutes), true);
  const size_t cut = raw.empty() ? 0 : data[0] % raw.size();
  if (Pieces(raw, cut, listing::Style::Mlsd, month) != listing::FromMlsd(raw)) std::abort();
  if (Pieces(raw, cut, listing::Style::List, month) != listing::FromList(raw, 2026, month)) std::abort();
  return 0;
}
