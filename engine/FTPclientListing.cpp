// FTPclient::ListDirectory: a listing over a data connection of its own.


#include "engine/DataTransfer.h"
#include "engine/FTPclient.h"
#include "engine/Listing.h"

#include <stdexcept>

namespace {

// A server may not make a listing grow without end (a name listing is held
// in memory whole, a detailed one in a spool).
constexpr size_t kMaxListing = 256u << 20;

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

bool FTPclient::ReadyToList(const std::string& path) {
  m_lastError.clear();
  m_watch.ClearCancel();
  if (HasLineBreak(path)) {
    Fail(platform::FailureClass::Argument, "the path holds a line break");
    return false;
  }
  if (!m_pArchiveOut) {
    Fail(platform::FailureClass::ConnectionLost, "not connected");
    return false;
  }
  return true;
}

bool FTPclient::ListDirectory(const std::string& path, int passive, int details, std::string& listing) {
  listing.clear();
  if (details) {
    listing::Spooled entries;
    if (!ListEntries(path, passive, entries)) return false;
    listing::Spooled::Reader reader(entries);
    listing::Entry entry;
    while (reader.Next(entry)) listing += listing::Format(entry);
    return true;
  }
  if (!ReadyToList(path)) return false;
  std::string raw;
  TransferRequest request;
  request.command = path.empty() ? "NLST" : "NLST " + path;
  // Watched like a file: the listing's name is the path asked for.
  request.name = path;
  request.passive = passive != 0;
  if (ReceiveText(*this, &m_watch, request, raw, kMaxListing) != TransferResult::Done) return false;
  listing = listing::FromNlst(raw);
  return true;
}

bool FTPclient::ListEntries(const std::string& path, int passive, listing::Spooled& entries) {
  entries = listing::Spooled();
  if (!ReadyToList(path)) return false;
  Features features;
  if (!ServerFeatures(features)) return false;
  const bool mlsd = features.mlsd;
  const listing::Style style = mlsd ? listing::Style::Mlsd : listing::Style::List;
  int year = 0, month = 0;
  ThisMonth(year, month);

  // Each line becomes an entry as it arrives; the text is never held whole.
  listing::LineSplitter lines;
  size_t received = 0;
  auto addLine = [&](const std::string& line) {
    listing::Entry entry;
    if (listing::EntryOfLine(style, line, year, month, entry))
      entries.Add(entry);
    else if (entry.type == "cdir" && !entry.unique.empty())
      entries.SetSelfUnique(entry.unique);
  };
  auto take = [&](const char* data, size_t size) {
    received += size;
    if (received > kMaxListing)
      throw std::length_error("the listing is longer than " + std::to_string(kMaxListing >> 20) + " MiB");
    lines.Feed(data, size, addLine);
  };
  TransferRequest request;
  const std::string verb = mlsd ? "MLSD" : "LIST";
  request.command = path.empty() ? verb : verb + " " + path;
  request.name = path;
  request.passive = passive != 0;
  if (ReceiveStream(*this, &m_watch, request, take) != TransferResult::Done) return false;
  lines.Finish(addLine);
  if (mlsd) return true;
  // LIST gives the server's local time.
  if (m_clock == ServerClock::Unknown && entries.ClockSample() && !LearnClock(path, *entries.ClockSample()))
    return false;
  if (m_clock == ServerClock::Known) entries.ShiftTimes(m_clockOffsetMinutes);
  return true;
}
