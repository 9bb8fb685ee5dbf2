// FTPclient::ListDirectory: a listing over a data connection of its own.


#include "engine/DataTransfer.h"
#include "engine/FTPclient.h"
#include "engine/Listing.h"

namespace {

// A listing is held in memory whole; a server may not make it grow without end.
constexpr size_t kMaxListing = 256u << 20;

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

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
    Features features;
    if (!ServerFeatures(features)) return false;
    mlsd = features.mlsd;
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
