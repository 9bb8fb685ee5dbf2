// The FTP protocol engine: one control connection, its replies, the logon
// sequences and the transfer of one file over a data connection.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/LineChannel.h"
#include "platform/net/Socket.h"
#include "platform/net/TransferWatch.h"
#include "platform/net/WaitBound.h"

class ProtocolLog;

// A wait limit as the reasons name it: "5 s", or "0.3 s" below a second.
std::string WaitLimitText(long long milliseconds);
// The reason a local file failed: before, the file's name as messages show
// it, after, then the system's words for its last error (read first, before
// anything else can change it).
std::string LocalFileFailure(const std::string& before, const std::string& path, const std::string& after);

class FTPclient {
 public:
  FTPclient();
  // Closes a control connection still open, without QUIT.
  ~FTPclient();
  FTPclient(const FTPclient&) = delete;
  FTPclient& operator=(const FTPclient&) = delete;

  // Control channel ------------------------------------------------------

  // Connects to host:port and builds socket, stream, reader and writer in
  // that order, stopping at the first failure; what was built stays until
  // CloseControl. Channel objects still held from an earlier connection are
  // closed first (no QUIT). Sends and reads nothing.
  bool OpenControl(std::string host, int port);
  // Takes a socket connected elsewhere (with limits of its own, say) as the
  // control connection, closing any channel held, and builds stream, reader
  // and writer over it.
  // host is the name the socket was connected to, which TLS checks the
  // server's certificate against.
  void AttachControl(std::unique_ptr<platform::TcpSocket> socket, std::string host = std::string());
  // Destroys writer, reader, stream and socket, each only if present.
  // Sends nothing; m_lastReply and m_replyDigit keep their values.
  void CloseControl();
  // Sends line + CR LF and flushes. False on a socket error or without a
  // channel; never touches m_lastReply or m_replyDigit.
  bool SendLine(std::string line);
  // Reads one line into m_lastReply and, when it is not empty, sets
  // m_replyDigit from its first character. False at the end of the stream,
  // on a socket error or without a channel (m_lastReply then holds no
  // complete line; m_replyDigit is unchanged).
  bool ReadLine();
  // Reads one whole reply, single- or multi-line; afterwards m_lastReply is
  // its last line. The time limit bounds the whole reply, from its first
  // byte to its last line; by, when bounded, ends it sooner.
  bool ReadReply(const platform::Deadline& by = platform::Deadline());
  // Sends command (nothing when empty), reads one reply; true exactly when
  // the reply was read and its digit is 2.
  bool SendCommand(std::string command);
  // SendCommand for the engine's own sequences: the same exchange, but
  // m_lastError keeps the reason of a failure earlier in the operation.
  bool Exchange(std::string command);

  // Logon ------------------------------------------------------------------

  // Connects (to host:port for type 0, else to fwhost:fwport), reads the
  // greeting and drives the logon sequence of logontype (0 to 8). Never
  // closes the channel itself.
  bool LogOn(std::string host, int port, std::string username, std::string password,
             std::string acct, std::string fwhost, std::string fwusername,
             std::string fwpassword, int fwport, int logontype);
  // The part of LogOn after the connection is made: reads the greeting and
  // drives the sequence of logontype over the channel already open. With
  // m_security 2 the channel turns to TLS before the greeting; with 1 it
  // does after the greeting, through AUTH TLS; either way "PBSZ 0" and
  // "PROT P" follow the logon, so data connections are TLS too. A refused
  // AUTH TLS or a failed handshake closes the channel: nothing goes out in
  // clear after TLS was asked for.
  bool LogOnSequence(const std::string& host, int port, const std::string& username,
                     const std::string& password, const std::string& acct, const std::string& fwusername,
                     const std::string& fwpassword, int logontype);
  // Sends QUIT (result ignored, no reply read) and closes the channel.
  void LogOff();

  // Transfer ---------------------------------------------------------------

  // Moves one file over a data connection of its own: download (RETR) when
  // download is nonzero, else upload (STOR); passive (PASV) when passive is
  // nonzero, else active (PORT). 1 when the whole exchange completed and the
  // closing reply has digit 2, else 0.
  int TransferFile(std::string remoteFile, std::string localFile, int passive, int download);

  // Progress and cancel ----------------------------------------------------

  // Ends the transfer in progress at its next piece of data (or before its
  // next command) with 0 and m_lastError "cancelled": the data connection
  // is closed, the server's reply to the transfer read, and a download's
  // local file left as it was. Lock-free: callable from any thread, from
  // m_watch.progress and from a signal handler. A transfer that starts
  // later is not affected.
  void RequestCancel() noexcept { m_watch.RequestCancel(); }
  // Sets m_lastError for a cancelled transfer; 0 for the caller to return.
  int Cancelled();

  // Lists path (the current directory when empty) over a data connection
  // of its own, passive or active as TransferFile. details 0: the names
  // (NLST), one per line. Otherwise one line per entry, tab-separated: type
  // (file, dir, link or ?), size in bytes, modification time to the
  // precision the server gave (listing::FormatTime; both empty when
  // unknown) and name, from MLSD when the server announces it in FEAT,
  // else from LIST, whose local times are shifted to UTC once the server's
  // clock is known (an MDTM may follow the first such listing). Every line
  // ends in CR LF. False, with listing empty, on failure.
  bool ListDirectory(const std::string& path, int passive, int details, std::string& listing);

  // The server's clock for LIST times: local = UTC + minutes, once a
  // detailed LIST on this connection has learnt it (one file's MDTM against
  // its LIST time); false until then, and on a server where MDTM does not
  // answer. MLSD and MDTM times are UTC already.
  bool ServerClockOffset(int& minutes) const;

  // The restart marker the server holds: the argument of a REST it
  // answered 350 (sent through ExecuteCommand, say) that no transfer
  // command has used yet; "" for none or after "REST 0". GetFile and
  // PutFile refuse while one is held: the server would move only the part
  // of the file after it.
  const std::string& PendingRestart() const { return m_restartMarker; }

  // Failure reasons --------------------------------------------------------

  // Sets m_lastError unless the operation already gave a reason: the first
  // failure is the cause, later ones follow from it.
  void Fail(const std::string& why);
  // A wait ran out: gives the reason ("timed out after N s " + waitingFor,
  // N the limit of every wait but connecting, or limitMs when given) and
  // closes the control connection, which is no longer in step.
  void TimedOut(const std::string& waitingFor, long long limitMs = 0);
  // "the server answered VERB: <reply>" for the last command sent.
  void FailWithReply();
  // The deadline of every wait, from m_timeoutSeconds (or m_waits when set).
  platform::WaitPolicy Waits() const;

  // TLS --------------------------------------------------------------------

  // What the TLS layer needs for this connection: the host the control
  // connection goes to, the pinned fingerprint, the time limit.
  platform::TlsOptions TlsSettings() const;

  // Fields -----------------------------------------------------------------

  std::string m_lastReply;
  // m_watch.progress, when set, hears every transfer of this engine.
  platform::TransferWatch m_watch;
  std::unique_ptr<platform::LineReader> m_pArchiveIn;
  std::unique_ptr<platform::LineWriter> m_pArchiveOut;
  std::unique_ptr<platform::SocketStream> m_pCtrlFile;
  std::unique_ptr<platform::TcpSocket> m_pCtrlSocket;
  int m_replyDigit = 0;
  std::string m_lastError;
  // The object's Timeout, as the caller set it.
  int m_timeoutSeconds = 0;
  // When set, the waits' limits in place of m_timeoutSeconds (the one-shot
  // client's own finer limits).
  std::optional<platform::WaitPolicy> m_waits;
  int m_security = 0;
  std::string m_trustedCertificate;
  // Where SendLine and ReadLine record the exchange; not owned, null for none.
  ProtocolLog* m_protocolLog = nullptr;
  // The host the control connection was made to.
  std::string m_controlHost;

 private:
  bool SecureControl();
  bool ProtectData();
  bool CheckSecuritySettings();
  bool ReadReplyLines(std::string* lines, const platform::Deadline& by = platform::Deadline());
  bool ReadLineBy(const platform::Deadline& deadline);
  // Keeps track of the server's restart marker for the command line about
  // to go out (its verb already in m_pendingVerb).
  void NoteRestart(const std::string& line, size_t verbEnd);
  // The details of a LIST listing, with its times shifted to UTC once the
  // server's clock is known; learns it on the way when it is not. False
  // only when the connection broke meanwhile.
  bool DetailsFromList(const std::string& path, const std::string& raw, std::string& listing);

  // What the server said about itself in FEAT on this connection; asked
  // once, on the first detailed listing.
  enum class Mlsd { Unknown, Offered, NotOffered };
  Mlsd m_mlsd = Mlsd::Unknown;
  std::string m_pendingVerb;

  std::string m_restartMarker;
  std::string m_restArgument;  // of the REST whose reply is due
  bool m_restReplyDue = false;

  // Learnt once per connection; given up after a few files MDTM could not
  // match, or at once when the server does not know MDTM.
  enum class ServerClock { Unknown, Known, Unknowable };
  ServerClock m_clock = ServerClock::Unknown;
  int m_clockTries = 0;
  int m_clockOffsetMinutes = 0;
};
