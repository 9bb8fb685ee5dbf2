// The engine's reply reader fed arbitrary bytes by a peer over a real
// loopback connection: every reply is read to the end without a crash, an
// endless wait or an unbounded line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/FTPclient.h"
#include "platform/net/LineChannel.h"
#include "platform/net/Socket.h"

namespace {

struct Listener {
  platform::TcpSocket socket;
  unsigned port = 0;
  Listener() {
    std::string address;
    if (!socket.Create() || !socket.Listen(16) || !socket.LocalAddress(address, port)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  if (size > 256 * 1024) return 0;  // stays within one socket buffer
  FTPclient client;
  if (!client.OpenControl("127.0.0.1", static_cast<int>(listener.port))) std::abort();
  {
    platform::TcpSocket peer;
    if (!listener.socket.Accept(peer)) std::abort();
    if (size && !peer.SendAll(data, size)) std::abort();
  }  // closed: the client must see the end and stop
  int replies = 0;
  while (client.ReadReply()) {
    if (client.LastReply().size() > platform::LineReader::kMaxStoredLine) std::abort();
    if (++replies > static_cast<int>(size) + 1) std::abort();  // each reply consumes input
  }
  if (!client.LastReply().empty() && client.LastReply().size() > platform::LineReader::kMaxStoredLine) std::abort();
  return 0;
}
