// FTPclient::ListDirectory: a listing over a data connection of its own.

#include <chrono>

#include "engine/DataTransfer.h"
#include "engine/FTPclient.h"
#include "engine/Listing.h"

namespace {

// A listing is held in memory whole; a server may not make it grow without end.
constexpr size_t kMaxListing = 256u << 20;

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Whether a FEAT reply announces machine listings (RFC 3659): a feature
// line "MLST facts" or "MLSD".
bool AnnouncesMlsd(const std::string& lines) {
  size_t start = 0;
  bool first = true;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    std::string line = lines.substr(start, end - start);
    start = end == std::string::npos ? lines.size() : end + 1;
    if (first) {
      first = false;
      continue;
    }
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos) continue;
    std::string word = line.substr(i, 4);
    for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if ((word == "MLST" || word == "MLSD") && (line.size() == i + 4 || line[i + 4] == ' ')) return true;
  }
  return false;
}

// This year and month in UTC, from the system clock (days to a civil date,
// after H. Hinnant's algorithm).
void ThisMonth(int& year, int& month) {
  const long long days =
      std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() / 24;
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

bool FTPclient::ListDirectory(const std::string& path, int passive, int details, std::string& listing) {
  m_lastError.clear();
  m_watch.ClearCancel();
  listing.clear();
  if (HasLineBreak(path)) {
    Fail("the path holds a line break");
    return false;
  }
  if (!m_pArchiveOut) {
    Fail("not connected");
    return false;
  }
  bool mlsd = false;
  if (details) {
    if (m_mlsd == Mlsd::Unknown) {
      // Asked once per connection; a server that does not know FEAT has no
      // MLSD either.
      std::string features;
      if (!SendLine("FEAT") || !ReadReplyLines(&features)) return false;
      m_mlsd = m_replyDigit == 2 && AnnouncesMlsd(features) ? Mlsd::Offered : Mlsd::NotOffered;
    }
    mlsd = m_mlsd == Mlsd::Offered;
  }
  const std::string verb = !details ? "NLST" : mlsd ? "MLSD" : "LIST";

  std::string raw;
  TransferRequest request;
  request.command = path.empty() ? verb : verb + " " + path;
  // Watched like a file: the listing's name is the path asked for.
  request.name = path;
  request.passive = passive != 0;
  if (ReceiveText(*this, &m_watch, request, raw, kMaxListing) != TransferResult::Done) return false;
  if (!details) {
    listing = listing::FromNlst(raw);
  } else if (mlsd) {
    listing = listing::FromMlsd(raw);
  } else {
    int year = 0, month = 0;
    ThisMonth(year, month);
    listing = listing::FromList(raw, year, month);
  }
  return true;
}
