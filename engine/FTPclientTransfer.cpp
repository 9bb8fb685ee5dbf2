// FTPclient::TransferFile: one file over a data connection of its own.

#include <cstdint>
#include <exception>
#include <functional>

#include "engine/DataConnection.h"
#include "engine/FTPclient.h"
#include "engine/PasvReply.h"
#include "platform/net/DataSocket.h"
#include "platform/files/LocalFile.h"

namespace {

// One fixed buffer per call; nothing is buffered beyond one chunk.
constexpr size_t kChunk = 4096;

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

// A reply on the control connection in the middle of an upload can only
// be the server giving up (452, 552, 426...): it will not read the rest.
bool ServerHasSpoken(FTPclient& client) {
  return client.m_pArchiveIn && client.m_pArchiveIn->Buffered() > 0;
}

// Sends what the data connection takes now; when its buffer is full, waits
// (one data step in all) for room or for the server to speak on the
// control connection. 0 means the server spoke, -1 a socket error, -2 the
// wait ran out.
long SendWatched(platform::TcpSocket& data, FTPclient& client, const char* buffer, size_t n) {
  const platform::Deadline step = client.Waits().DataStep();
  for (;;) {
    long sent = data.SendWithoutWaiting(buffer, n);
    if (sent != 0) return sent;
    if (ServerHasSpoken(client) || !client.m_pCtrlSocket) return 0;
    const int left = step.LeftMs();
    if (left == 0) return -2;
    int ready = platform::WaitWritableOrReadableWithin(data, *client.m_pCtrlSocket, left);
    if (ready == -2) return -2;
    if (ready != 0) return ready == 1 ? 0 : -1;
  }
}

// Receives what has arrived; when nothing has, waits (one data step in
// all, however a record is cut) for data or for the server to speak on the
// control connection. kServerSpoke means the latter, kWaitRanOut the limit.
constexpr long kServerSpoke = -3;
constexpr long kWaitRanOut = -4;
long ReceiveWatched(platform::TcpSocket& data, FTPclient& client, char* buffer, size_t n) {
  const platform::Deadline step = client.Waits().DataStep();
  for (;;) {
    long got = data.ReceiveWithoutWaiting(buffer, n);
    if (got != platform::TcpSocket::kNothingYet) return got;
    if (ServerHasSpoken(client) || !client.m_pCtrlSocket) return kServerSpoke;
    const int left = step.LeftMs();
    if (left == 0) return kWaitRanOut;
    int ready = left > 0 ? platform::WaitReadableWithin(data, client.m_pCtrlSocket.get(), left)
                         : platform::WaitReadable(data, *client.m_pCtrlSocket);
    if (ready == -2) return kWaitRanOut;
    if (ready == 1) return kServerSpoke;
    if (ready < 0) return -1;
  }
}

// Done, or why not: a socket error, a wait that ran out, a file error (a
// full disk included; its words in fileError), a cancel (meter.Cancelled()
// then says so), or a reply that ends the transfer while the data
// connection is open (the reason is then given). A 2xx reply there is the
// closing one, come early: the data is still read to its end.
}  // namespace

platform::CopyOutcome CopyDown(DataConnection& connection, FTPclient& client,
                               const std::function<void(const char*, size_t)>& write, std::string& fileError,
                               platform::TransferMeter* meter) {
  platform::TcpSocket& data = connection.Socket();
  char buffer[kChunk];
  bool watching = true;
  unsigned long long moved = 0;
  try {
    for (;;) {
      long n = watching ? ReceiveWatched(data, client, buffer, kChunk) : data.Receive(buffer, kChunk);
      if (n == kServerSpoke) {
        const bool read = client.ReadReply();
        // A second preliminary reply changes nothing.
        if (read && client.m_replyDigit == 1) continue;
        // Otherwise no other reply will come: not after this one, nor on a
        // control connection that broke.
        connection.ClosingReplyRead();
        if (!read) return platform::CopyOutcome::SocketError;
        if (client.m_replyDigit != 2) {
          client.FailWithReply();
          return platform::CopyOutcome::SocketError;
        }
        watching = false;
        continue;
      }
      if (n == kWaitRanOut) return platform::CopyOutcome::TimedOut;
      if (n == 0) break;
      if (n < 0)
        return data.Fault() == platform::SocketFault::TimedOut ? platform::CopyOutcome::TimedOut
                                                                : platform::CopyOutcome::SocketError;
      write(buffer, static_cast<size_t>(n));
      moved += static_cast<unsigned long long>(n);
      // Also false on a cancel.
      if (meter && !meter->Moved(moved)) return platform::CopyOutcome::SocketError;
    }
  } catch (const std::exception& e) {
    fileError = e.what();
    return platform::CopyOutcome::FileError;
  }
  return platform::CopyOutcome::Done;
}

namespace {

platform::CopyOutcome CopyUp(platform::TcpSocket& data, FTPclient& client, platform::LocalFile& file,
                             std::string& fileError, platform::TransferMeter& meter) {
  char buffer[kChunk];
  unsigned long long moved = 0;
  try {
    for (;;) {
      size_t n = file.Read(buffer, kChunk);
      if (n == 0) return platform::CopyOutcome::Done;
      long sent = SendWatched(data, client, buffer, n);
      if (sent == -2) return platform::CopyOutcome::TimedOut;
      // 0: the server spoke; its reply, read by Finish, tells why.
      if (sent <= 0) return platform::CopyOutcome::SocketError;
      moved += static_cast<unsigned long long>(sent);
      if (!meter.Moved(moved)) return platform::CopyOutcome::SocketError;
      // Read the unsent tail again first on the next pass.
      if (static_cast<size_t>(sent) < n) file.SeekRelative(static_cast<long long>(sent) - static_cast<long long>(n));
    }
  } catch (const std::exception& e) {
    fileError = e.what();
    return platform::CopyOutcome::FileError;
  }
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

  if (!Exchange("TYPE I")) return 0;
  if (m_watch.CancelRequested()) return Cancelled();

  DataConnection data(*this, passive != 0);
  if (!data.Begin((download ? "RETR " : "STOR ") + remoteFile)) return 0;

  // From here on the server owes a closing reply whatever goes wrong on our
  // side; Finish reads it, so the next command finds the connection in step.
  platform::TransferMeter meter(&m_watch, remoteFile, download ? data.AnnouncedSize() : file.Size());
  bool copied = !meter.Cancelled() && data.Open();
  if (copied) {
    platform::WatchedData watched(&m_watch, data.Socket());
    meter.Start();
    std::string fileError;
    platform::CopyOutcome outcome;
    if (download) {
      outcome = CopyDown(
          data, *this, [&file](const char* bytes, size_t n) { file.WriteAll(bytes, n); }, fileError, &meter);
      if (outcome == platform::CopyOutcome::Done) {
        try {
          file.Sync();
        } catch (const std::exception& e) {
          fileError = e.what();
          outcome = platform::CopyOutcome::FileError;
        }
      }
    } else {
      outcome = CopyUp(data.Socket(), *this, file, fileError, meter);
    }
    meter.End();
    // A server that spoke in the middle of an upload gives the reason
    // itself, in the reply Finish reads; a cancel gives its own.
    if (!meter.Cancelled() && !(outcome == platform::CopyOutcome::SocketError && ServerHasSpoken(*this)))
      data.CopyFailed(outcome, localFile, fileError);
    copied = outcome == platform::CopyOutcome::Done;
  }
  if (!copied && !data.Socket().TlsFailure().empty()) SetFailure(platform::FailureClass::ConnectionLost, "data connection: " + data.Socket().TlsFailure());
  // A cancel that came after the last byte still wins: the caller was told
  // the transfer would not complete.
  const bool cancelled = meter.Cancelled();
  const bool closed = data.Finish(copied && !cancelled);
  if (cancelled) return Cancelled();
  if (!closed) {
    Fail(platform::FailureClass::ConnectionLost, download ? "the download did not complete" : "the upload did not complete");
    return 0;
  }
  if (download && !file.CommitDownload()) {
    Fail(platform::FailureClass::LocalFile, LocalFileFailure("the downloaded data could not be put into local file ", localFile, ""));
    return 0;
  }
  return 1;
}

int FTPclient::Cancelled() {
  SetFailure(platform::FailureClass::Cancelled, "cancelled");
  return 0;
}
