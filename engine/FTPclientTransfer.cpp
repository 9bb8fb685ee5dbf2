// FTPclient::TransferFile: one file over a data connection of its own.

#include <cstdint>

#include "engine/DataTransfer.h"
#include "engine/FTPclient.h"
#include "engine/PasvReply.h"
#include "platform/files/LocalFile.h"

namespace {

// Leading blanks and tabs, an optional sign, digits up to the first other
// character; no digits gives 0. Wraps rather than overflowing.
int DecimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

// Splits off the text after the last "," (all of it when there is none)
// and returns its value; inner keeps what came before.
int TakeLastNumber(std::string& inner) {
  std::string::size_type k = inner.rfind(',');
  if (k == std::string::npos) {
    int value = DecimalValue(inner);
    inner.clear();
    return value;
  }
  int value = DecimalValue(inner.substr(k + 1));
  inner.erase(k);
  return value;
}

}  // namespace

bool ParsePasvReply(const std::string& line, std::string& address, int& port) {
  std::string::size_type open = line.find('(');
  std::string::size_type close = line.find(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  // A ")" before the "(" leaves nothing inside.
  std::string inner = close > open ? line.substr(open + 1, close - open - 1) : std::string();
  uint32_t low = static_cast<uint32_t>(TakeLastNumber(inner));
  uint32_t high = static_cast<uint32_t>(TakeLastNumber(inner));
  for (char& c : inner)
    if (c == ',') c = '.';
  address = inner;
  port = static_cast<int>(low + (high << 8));
  return true;
}

bool ParseEpsvReply(const std::string& line, int& port) {
  std::string::size_type open = line.find('(');
  if (open == std::string::npos || open + 4 >= line.size()) return false;
  const char delimiter = line[open + 1];
  if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9')) return false;
  if (line[open + 2] != delimiter || line[open + 3] != delimiter) return false;
  uint32_t value = 0;
  std::string::size_type i = open + 4;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && value <= 65535; ++i)
    value = value * 10u + static_cast<uint32_t>(line[i] - '0');
  if (i == open + 4 || i >= line.size() || line[i] != delimiter || value == 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

std::string FormatEprtArgument(const std::string& address, unsigned port, bool ipv6) {
  // A zone is this host's own number for a link; the peer has its own.
  const std::string onTheWire = address.substr(0, address.find('%'));
  return std::string(ipv6 ? "|2|" : "|1|") + onTheWire + "|" + std::to_string(port & 0xFFFFu) + "|";
}

std::string FormatPortArgument(const std::string& dottedAddress, unsigned port) {
  std::string text = dottedAddress;
  for (char& c : text)
    if (c == '.') c = ',';
  return text + "," + std::to_string((port >> 8) & 0xFFFFu) + "," + std::to_string(port % 256u);
}

int FTPclient::TransferFile(std::string remoteFile, std::string localFile, int passive, int download) {
  m_lastError.clear();
  m_watch.ClearCancel();
  // Released in reverse: the data connection first, then the file (a
  // temporary file not committed goes with it).
  platform::LocalFile file;

  // The server would start at the marker: a download would replace the
  // file with its tail, an upload write ours from there, and either would
  // look complete.
  if (!m_restartMarker.empty()) {
    Fail(platform::FailureClass::Argument, "the server holds the restart marker of \"REST " + m_restartMarker + "\": the " +
         (download ? "download" : "upload") +
         " would move only the file from there on, so nothing was sent (send \"REST 0\" to clear it)");
    return 0;
  }
  // A download refuses where a plain write would, before anything is sent,
  // and puts its content in place only when everything went right.
  if (download) {
    if (!file.OpenDownload(localFile)) {
      Fail(platform::FailureClass::LocalFile, LocalFileFailure("local file ", localFile, " cannot be written"));
      return 0;
    }
  } else if (!file.OpenRead(localFile)) {
    Fail(platform::FailureClass::LocalFile, LocalFileFailure("local file ", localFile, " cannot be read"));
    return 0;
  }
  TransferRequest request;
  if (m_typeEveryTransfer || m_representation != 'I') request.type = "TYPE I";
  request.command = (download ? "RETR " : "STOR ") + remoteFile;
  request.name = remoteFile;
  request.passive = passive != 0;
  request.earlyNext = download != 0;
  const TransferResult result = download ? Download(*this, &m_watch, request, file, localFile)
                                         : Upload(*this, &m_watch, request, file, localFile);
  return result == TransferResult::Done ? 1 : 0;
}

int FTPclient::Cancelled() {
  SetFailure(platform::FailureClass::Cancelled, "cancelled");
  return 0;
}
