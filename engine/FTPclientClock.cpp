// The server's clock: LIST gives its local time, so a detailed LIST learns
// the server's offset from UTC once per connection and shifts its times.

#include <chrono>
#include <vector>

#include "engine/FTPclient.h"
#include "engine/Listing.h"

namespace {

// After this many files whose MDTM did not match their LIST time.
constexpr int kClockTries = 3;

// This year and month in UTC, from the system clock.
void ThisMonth(int& year, int& month) {
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  year = static_cast<int>(today.year());
  month = static_cast<int>(static_cast<unsigned>(today.month()));
}

// A file listed to the minute: the one whose MDTM can tell the offset.
const listing::Entry* ClockSample(const std::vector<listing::Entry>& entries) {
  for (const listing::Entry& entry : entries)
    if (entry.type == "file" && entry.time.precision == listing::Time::Precision::Minute) return &entry;
  return nullptr;
}

}  // namespace

bool FTPclient::ServerClockOffset(int& minutes) const {
  if (m_clock != ServerClock::Known) return false;
  minutes = m_clockOffsetMinutes;
  return true;
}

bool FTPclient::DetailsFromList(const std::string& path, const std::string& raw, std::string& listing) {
  int year = 0, month = 0;
  ThisMonth(year, month);
  std::vector<listing::Entry> entries = listing::ReadList(raw, year, month);
  const listing::Entry* sample = m_clock == ServerClock::Unknown ? ClockSample(entries) : nullptr;
  if (sample != nullptr) {
    // The call's outcome stays the listing's reply; the MDTM is ours.
    const std::string reply = m_lastReply;
    const int digit = m_replyDigit;
    const std::string name = path.empty() || path.back() == '/' ? path + sample->name : path + "/" + sample->name;
    if (!SendLine("MDTM " + name) || !ReadReply()) return false;
    listing::Time utc;
    int offset = 0;
    if (listing::ParseMdtmReply(m_lastReply, utc) && listing::OffsetBetween(sample->time, utc, offset)) {
      m_clock = ServerClock::Known;
      m_clockOffsetMinutes = offset;
    } else if (m_lastReply.compare(0, 3, "500") == 0 || m_lastReply.compare(0, 3, "502") == 0 ||
               ++m_clockTries >= kClockTries) {
      m_clock = ServerClock::Unknowable;
    }
    m_lastReply = reply;
    m_replyDigit = digit;
  }
  if (m_clock == ServerClock::Known)
    for (listing::Entry& entry : entries) entry.time = listing::ToUtc(entry.time, m_clockOffsetMinutes);
  listing = listing::Format(entries);
  return true;
}
