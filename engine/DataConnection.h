// The data-connection half of a transfer (engine/DataTransfer.h runs it):
// PASV or PORT, the transfer command and its preliminary reply, the
// connection itself, and the closing reply.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "engine/FTPclient.h"
#include "platform/net/DataSocket.h"
#include "platform/net/Socket.h"
#include "platform/net/TransferWatch.h"

// "(N bytes)" anywhere in a reply line (any letter case, blanks allowed
// before "bytes"): N, or -1 when there is no such text or N does not fit.
long long SizeInReply(const std::string& line);

class DataConnection {
 public:
  // The client's wait policy bounds connecting, accepting, the TLS
  // handshake, each send or receive on the data connection, and its end
  // (close alerts and closing reply together); a wait that runs out gives
  // the client its reason and closes the control connection.
  DataConnection(FTPclient& client, bool passive);
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;

  // PASV, or EPSV on an IPv6 control connection (connecting to the control
  // connection's peer at the port the reply names, never to the address it
  // names), or a listener on the control connection's local address and
  // PORT (EPRT on IPv6); then the command line; then its preliminary reply,
  // which must have digit 1. restartAt above 0 sends "REST restartAt"
  // (answered with 3xx) right before the command. False on any failure;
  // m_lastReply then holds the last reply read, m_lastError the reason.
  bool Begin(const std::string& transferCommand, long long restartAt = 0);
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

  // What a copy watches: the control connection and the wait limit.
  platform::CopyWatch Watch() const;
  // A reply waits on the control connection, read or not.
  bool ReplyWaiting() const;

  // Gives the client the reason a copy over the data connection ended with
  // outcome: nothing for Done, Cancelled (a cancel has its own), ServerSpoke
  // (the reply is the reason) and LocalFailed (the local side words it).
  void CopyFailed(platform::CopyOutcome outcome);

  // The copy read the closing reply itself (the server answered while the
  // data connection was open): Finish then reads none and judges that one.
  void ClosingReplyRead() { m_closingReplyRead = true; }

  // Closes the data connection (aborting it when copied is false, so the
  // server cannot take a broken upload for a whole one) and reads the
  // closing reply, unless the server already gave it. True when copied is
  // true and the closing reply has digit 2. The exchange of close alerts and
  // the closing reply are one wait.
  bool Finish(bool copied);
  // Finish may send the next file's passive request early (a batch's
  // downloads; FTPclient::SetEarlyPassiveOffer).
  void MayAskEarly() { m_earlyNext = true; }

 private:
  // TLS on the data connection when the control connection has it.
  bool Secure();
  // Our close alert, then the end of our side, then what the server still
  // sends until it closes, all by deadline. False when the alert could not
  // be sent or the time ran out (the reason given then).
  bool CloseTls(const platform::Deadline& deadline);

  FTPclient& m_client;
  bool m_passive;
  platform::WaitPolicy m_waits;
  bool m_answered = false;
  std::string m_verb;
  bool m_closingReplyRead = false;
  bool m_earlyNext = false;
  std::string m_tlsFailure;  // why the data connection's handshake failed
  long long m_announcedSize = -1;
  std::string m_peerAddress;
  unsigned m_peerPort = 0;
  platform::TcpSocket m_listener;
  platform::TcpSocket m_data;
};
