// The data-connection half of a transfer, shared by FTPclient::TransferFile
// and the one-shot client: PASV or PORT, the transfer command and its
// preliminary reply, the connection itself, and the closing reply.
#pragma once

#include <string>

#include "engine/FTPclient.h"
#include "platform/Socket.h"

// "(N bytes)" anywhere in a reply line (any letter case, blanks allowed
// before "bytes"): N, or -1 when there is no such text or N does not fit.
long long SizeInReply(const std::string& line);

class DataConnection {
 public:
  // waitLimitMs 0: every wait is unbounded, as the engine's waits are.
  // Otherwise connecting, accepting and each send or receive on the data
  // connection give up after that long (the control connection's own
  // limits are the caller's business).
  DataConnection(FTPclient& client, bool passive, int waitLimitMs = 0);
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;

  // PASV (connecting to the control connection's peer at the port the reply
  // names, never to the address it names) or a listener on the control
  // connection's local address and PORT; then the command line; then its
  // preliminary reply, which must have digit 1. False on any failure;
  // m_lastReply then holds the last reply read.
  bool Begin(const std::string& transferCommand);
  // The size that the preliminary reply announced, "(12345 bytes)" as most
  // servers write it; -1 when it named none.
  long long AnnouncedSize() const { return m_announcedSize; }

  // After Begin: the data connection, blocking and ready (and TLS, resuming
  // the control connection's session, when that one is). In active mode
  // only a connection from the control connection's peer address is taken;
  // others are closed and the wait goes on. False when it could not be had;
  // ServerHasAnswered() then says whether the reply that ended the wait (a
  // 425 while we waited to accept) was already read.
  bool Open();
  bool ServerHasAnswered() const { return m_answered; }

  platform::TcpSocket& Socket() { return m_data; }

  // The copy read the closing reply itself (the server answered while the
  // data connection was open): Finish then reads none and judges that one.
  void ClosingReplyRead() { m_closingReplyRead = true; }

  // Closes the data connection (aborting it when copied is false, so the
  // server cannot take a broken upload for a whole one) and reads the
  // closing reply, unless the server already gave it. True when copied is
  // true and the closing reply has digit 2.
  bool Finish(bool copied);

 private:
  // TLS on the data connection when the control connection has it.
  bool Secure();
  // Our close alert, then the end of our side, then what the server still
  // sends until it closes. False when the alert could not be sent.
  bool CloseTls();

  FTPclient& m_client;
  bool m_passive;
  int m_limit;
  bool m_answered = false;
  bool m_closingReplyRead = false;
  long long m_announcedSize = -1;
  std::string m_peerAddress;
  unsigned m_peerPort = 0;
  platform::TcpSocket m_listener;
  platform::TcpSocket m_data;
};
