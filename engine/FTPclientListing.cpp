// FTPclient::ListDirectory: a listing over a data connection of its own.


#include "engine/DataTransfer.h"
#include "engine/FTPclient.h"
#include "engine/Listing.h"
#include "platform/base/Ascii.h"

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
    platform::MakeAsciiUpper(word);
    if ((word == "MLST" || word == "MLSD") && (line.size() == i + 4 || line[i + 4] == ' ')) return true;
  }
  return false;
}

}  // namespace

bool FTPclient::ListDirectory(const std::string& path, int passive, int details, std::string& listing) {
  m_lastError.clear();
  m_watch.ClearCancel();
  listing.clear();
  if (HasLineBreak(path)) {
    Fail(platform::FailureClass::Argument, "the path holds a line break");
    return false;
  }
  if (!m_pArchiveOut) {
    Fail(platform::FailureClass::ConnectionLost, "not connected");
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
  } else if (!DetailsFromList(path, raw, listing)) {
    return false;
  }
  return true;
}
