// The server's clock: LIST gives its local time, so a detailed LIST learns
// the server's offset from UTC once per connection and shifts its times.

#include <chrono>

#include "engine/FTPclient.h"
#include "engine/Listing.h"

namespace {

// After this many files whose MDTM did not match their LIST time.
constexpr int kClockTries = 3;

}  // namespace

void FTPclient::ThisMonth(int& year, int& month) {
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  year = static_cast<int>(today.year());
  month = static_cast<int>(static_cast<unsigned>(today.month()));
}

bool FTPclient::ServerClockOffset(int& minutes) const {
  if (m_clock != ServerClock::Known) return false;
  minutes = m_clockOffsetMinutes;
  return true;
}

bool FTPclient::LearnClock(const std::string& path, const listing::Entry& sample) {
  // The call's outcome stays the listing's reply; the MDTM is ours.
  const std::string reply = m_lastReply;
  const int digit = m_replyDigit;
  const std::string name = path.empty() || path.back() == '/' ? path + sample.name : path + "/" + sample.name;
  if (!SendLine("MDTM " + name) || !ReadReply()) return false;
  listing::Time utc;
  int offset = 0;
  if (listing::ParseMdtmReply(m_lastReply, utc) && listing::OffsetBetween(sample.time, utc, offset)) {
    m_clock = ServerClock::Known;
    m_clockOffsetMinutes = offset;
  } else if (m_lastReply.compare(0, 3, "500") == 0 || m_lastReply.compare(0, 3, "502") == 0 ||
             ++m_clockTries >= kClockTries) {
    m_clock = ServerClock::Unknowable;
  }
  m_lastReply = reply;
  m_replyDigit = digit;
  return true;
}
