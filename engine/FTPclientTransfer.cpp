// FTPclient::TransferFile: one file over a data connection of its own.

#include <cstdint>
#include <exception>

#include "engine/FTPclient.h"
#include "engine/PasvReply.h"
#include "platform/DataSocket.h"
#include "platform/LocalFile.h"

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

// Removes the temporary file of a download on every path but the commit.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  ~TempFileGuard() {
    if (!m_file) return;
    m_file->Close();
    platform::RemoveFile(m_file->Path());
  }
  void Arm(platform::LocalFile* file) { m_file = file; }
  void Release() { m_file = nullptr; }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  platform::LocalFile* m_file = nullptr;
};

// False on a socket error or a file error (a full disk included).
bool CopyDown(platform::TcpSocket& data, platform::LocalFile& file) {
  char buffer[kChunk];
  try {
    for (;;) {
      long n = data.Receive(buffer, kChunk);
      if (n == 0) break;
      if (n < 0) return false;
      file.WriteAll(buffer, static_cast<size_t>(n));
    }
    file.Sync();
  } catch (const std::exception&) {
    return false;
  }
  return file.Close();
}

bool CopyUp(platform::TcpSocket& data, platform::LocalFile& file) {
  char buffer[kChunk];
  try {
    for (;;) {
      size_t n = file.Read(buffer, kChunk);
      if (n == 0) return true;
      long sent = data.Send(buffer, n);
      if (sent < 0) return false;
      // Read the unsent tail again first on the next pass.
      if (static_cast<size_t>(sent) < n) file.SeekRelative(static_cast<long long>(sent) - static_cast<long long>(n));
    }
  } catch (const std::exception&) {
    return false;
  }
}

enum class DataArrival { Connected, Refused, Failed };

DataArrival AwaitDataConnection(FTPclient& client, platform::TcpSocket& listener, platform::TcpSocket& data) {
  if (!client.m_pCtrlSocket || !client.m_pArchiveIn) return DataArrival::Failed;
  // A server that cannot connect back says so on the control connection;
  // that reply must end the wait, which otherwise has no limit. A connection
  // already queued wins over a reply: the closing reply of a short transfer
  // can arrive before we accept.
  bool replyWaiting = client.m_pArchiveIn->Buffered() > 0;
  if (!replyWaiting) {
    int which = platform::WaitReadable(listener, *client.m_pCtrlSocket);
    if (which < 0) return DataArrival::Failed;
    replyWaiting = which == 1;
  }
  if (replyWaiting && platform::WaitReadableWithin(listener, nullptr, 0) != 0) {
    client.ReadReply();
    return DataArrival::Refused;
  }
  return listener.Accept(data) ? DataArrival::Connected : DataArrival::Failed;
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
  std::string::size_type k = inner.rfind(',');
  std::string text = k == std::string::npos ? std::string() : inner.substr(0, k);
  for (char& c : text)
    if (c == ',') c = '.';
  address = text;
  port = static_cast<int>(low + (high << 8));
  return true;
}

std::string FormatPortArgument(const std::string& dottedAddress, unsigned port) {
  std::string text = dottedAddress;
  for (char& c : text)
    if (c == '.') c = ',';
  return text + "," + std::to_string((port >> 8) & 0xFFFFu) + "," + std::to_string(port % 256u);
}

int FTPclient::TransferFile(std::string remoteFile, std::string localFile, int passive, int download) {
  // Declared first so that they are released last: sockets close before
  // the file, and the guard runs before the file object goes.
  platform::LocalFile file;
  TempFileGuard temp;
  platform::TcpSocket listener;
  platform::TcpSocket data;

  // A download never writes into the user's file: it fills a new file
  // beside it and swaps it in only when everything went right.
  if (download) {
    if (!file.CreateTempBeside(localFile)) return 0;
    temp.Arm(&file);
  } else if (!file.OpenRead(localFile)) {
    return 0;
  }

  if (!SendCommand("TYPE I")) return 0;

  std::string peerAddress;
  unsigned dataPort = 0;
  if (passive) {
    if (!SendCommand("PASV")) return 0;
    std::string namedAddress;
    int namedPort = 0;
    if (!ParsePasvReply(m_lastReply, namedAddress, namedPort)) return 0;
    // The address in the reply is the server's word only; connecting where
    // it points would let a server aim us at any host. Its port is used on
    // the address we already talk to.
    unsigned controlPort = 0;
    if (!m_pCtrlSocket || !m_pCtrlSocket->PeerAddress(peerAddress, controlPort)) return 0;
    dataPort = static_cast<unsigned>(namedPort) & 0xFFFFu;
  } else {
    std::string localAddress, wildcard;
    unsigned ignored = 0, listenPort = 0;
    if (!m_pCtrlSocket || !m_pCtrlSocket->LocalAddress(localAddress, ignored)) return 0;
    if (!listener.Create() || !listener.Listen(5)) return 0;
    if (!listener.LocalAddress(wildcard, listenPort)) return 0;
    if (!SendCommand("PORT " + FormatPortArgument(localAddress, listenPort))) return 0;
  }

  if (!SendLine((download ? "RETR " : "STOR ") + remoteFile)) return 0;

  if (passive) {
    if (!data.Create()) return 0;
    // Not examined: a connection that cannot be made shows in the copy.
    data.StartConnect(peerAddress, dataPort);
  }

  if (!ReadReply() || m_replyDigit != 1) return 0;

  // From here on the server owes a closing reply, whatever happens on our
  // side: every failure below still reads it, so the next command finds the
  // control connection in step.
  bool copied = true;
  if (!passive) {
    switch (AwaitDataConnection(*this, listener, data)) {
      case DataArrival::Connected:
        break;
      case DataArrival::Refused:
        return 0;  // that reply was the closing one; m_lastReply holds it
      case DataArrival::Failed:
        copied = false;
        break;
    }
    listener.Close();
  }
  if (copied) copied = data.SetBlocking(true);
  if (copied) copied = download ? CopyDown(data, file) : CopyUp(data, file);

  // A broken upload must not pass for a complete one at the server.
  if (!copied && !download) platform::ResetOnClose(data);
  data.Close();
  file.Close();
  bool closedWell = SendCommand("");
  if (!copied || !closedWell) return 0;
  if (download) {
    if (!platform::ReplaceFile(file.Path(), localFile)) return 0;
    temp.Release();
  }
  return 1;
}
