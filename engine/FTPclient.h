// The FTP protocol engine: one control connection, its replies, the logon
// sequences and the transfer of one file over a data connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/Digest.h"
#include "platform/base/FailureClass.h"
#include "platform/base/Mutex.h"
#include "platform/net/LineChannel.h"
#include "platform/net/Socket.h"
#include "platform/net/TransferWatch.h"
#include "platform/base/WaitBound.h"

class ProtocolLog;
class DataConnection;
namespace platform {
class LocalFile;
}
namespace listing {
struct Entry;
class Spooled;
}

// A wait limit as the reasons name it: "5 s", or "0.3 s" below a second.
std::string WaitLimitText(long long milliseconds);
// The reason a local file failed: before, the file's name as messages show
// it, after, then the system's words for its last error (read first, before
// anything else can change it).
std::string LocalFileFailure(const std::string& before, const std::string& path, const std::string& after);
// What follows a reply's first double quote up to the next lone one (a
// doubled quote inside stands for one): opened, a quote was found; closed, a
// lone one ended the name. Callers differ in what an open end means.
struct QuotedName {
  std::string name;
  bool opened = false;
  bool closed = false;
};
QuotedName ReadQuotedName(const std::string& reply);
// The directory a 257 reply names between double quotes (a doubled quote
// inside stands for one); empty when it names none.
std::string QuotedDirectory(const std::string& reply);
// Where a download into local keeps its data until it is complete, and
// with Resume between attempts: local + ".velkftp-part", and beside it
// ".velkftp-part.info" with what the remote file was when the part began.
std::string PartFileOf(const std::string& local);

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
  // From any thread: a wait for the server on the control connection (a
  // logon that hears nothing) ends now as if the server had closed it, and
  // no later connect of this client is made. For a connection no longer
  // needed; a connect in progress still ends by its own limit.
  void Abandon();
  // Whether logontype names one of the sequences (0 to 8).
  static bool IsLogonType(int logontype);

  // Transfer ---------------------------------------------------------------

  // Moves one file over a data connection of its own: download (RETR) when
  // download is nonzero, else upload (STOR); passive (PASV) when passive is
  // nonzero, else active (PORT). 1 when the whole exchange completed and the
  // closing reply has digit 2, else 0.
  int TransferFile(std::string remoteFile, std::string localFile, int passive, int download);
  // Whether every file transfer starts with "TYPE I" (true, the default:
  // GetFile and PutFile have always sent it), or only one whose connection
  // is not known to be in binary already (a batch).
  void SetTypeEveryTransfer(bool every) { m_typeEveryTransfer = every; }
  bool TypeEveryTransfer() const { return m_typeEveryTransfer; }
  // Batch downloads: the passive request of the next file may go out once
  // a download's data has ended (the server closed it, so it has sent the
  // whole file) and our side is closed, before the closing reply is read.
  // The server reads it only after answering the transfer, and the replies
  // keep their order. offer says whether the next thing this connection
  // does is that file's passive request and then its RETR (and takes that
  // file on); null for none. Never for uploads: the server is still
  // reading data when a command would arrive.
  void SetEarlyPassiveOffer(std::function<bool()> offer) { m_earlyOffer = std::move(offer); }
  // A connection whose server answered badly with one in flight sends no
  // more of them until AllowEarlyPassive.
  void AllowEarlyPassive() { m_earlyRefused = false; }
  bool EarlyPassiveRefused() const { return m_earlyRefused; }
  void RefuseEarlyPassive() { m_earlyRefused = true; }
  // Sends verb (PASV or EPSV) early when the offer says so and nothing else
  // has to go before it (a TYPE, a restart marker); the reason of a failure
  // still names the transfer's verb. True when it went out.
  bool SendEarlyPassive(const std::string& verb);
  bool EarlyPassivePending() const { return !m_earlyPassive.empty(); }
  // Reads the early request's reply; false when none could be read.
  bool TakeEarlyPassive();
  // "TYPE I" before a file transfer, as SetTypeEveryTransfer says.
  bool ExchangeTransferType();
  // What the last upload did on the server: begun, its STOR (or APPE) was
  // answered 1xx, so the server has opened the remote file for writing;
  // complete, the closing reply said the data arrived; sent, the bytes
  // that went out on its data connection.
  struct UploadTrace {
    bool begun = false;
    bool complete = false;
    long long sent = 0;
  };
  const UploadTrace& LastUpload() const { return m_lastUpload; }
  void TraceUpload(const UploadTrace& trace) { m_lastUpload = trace; }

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
  // The same detailed listing as entries, spooled as they arrive so that
  // a large directory is never held in memory whole; read them back with
  // listing::Spooled::Reader. False, with entries empty, on failure.
  bool ListEntries(const std::string& path, int passive, listing::Spooled& entries);
  // Whether detailed listings come from MLSD (known after the first one).
  bool ListsByMlsd() const { return m_features.asked && m_features.mlsd; }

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

  // Remote files -----------------------------------------------------------
  // Each works on the open connection and gives false (or -1) with
  // m_lastError and its class on failure; m_lastReply is the last reply
  // read. Paths go on the wire as given.

  // DELE.
  bool DeleteRemoteFile(const std::string& path);
  // RNFR, then RNTO when the server asks for it (350).
  bool RenameRemote(const std::string& from, const std::string& to);
  // MKD. With parents, every missing directory on the way too, and a
  // directory that is already there counts as made.
  bool MakeRemoteDirectory(const std::string& path, bool parents);
  // RMD. With recursive, everything inside first (files and links deleted,
  // never followed; directories walked from a detailed listing, passive or
  // active as ListDirectory), refusing "/" and any directory that holds the
  // session's root or the current directory. The current directory is
  // restored afterwards.
  bool RemoveRemoteDirectory(const std::string& path, bool recursive, int passive);
  // Whether path names a file or directory on the server: Unknown when it
  // cannot be told (m_lastError says why).
  enum class Presence { Present, Absent, Unknown };
  Presence RemoteExists(const std::string& path);
  // Whether path is a directory one can change into: by MLST where offered,
  // else by CWD there and back. False when it cannot tell.
  bool IsRemoteDirectory(const std::string& path, bool& isDirectory);
  // The exact size in bytes: SIZE in binary representation, MLST where the
  // server knows no SIZE.
  bool RemoteSize(const std::string& path, long long& size);
  // The modification time in UTC as YYYY-MM-DDThh:mm:ssZ: MDTM, then MLST
  // (which also covers directories).
  bool RemoteTime(const std::string& path, std::string& stamp);
  // Sets it from stamp (that same form): MFMT, else the two-argument MDTM
  // or SITE UTIME, each of the last two checked by reading the time back.
  bool SetRemoteTime(const std::string& path, const std::string& stamp);

  // Transfers that lose nothing -------------------------------------------

  struct TransferSafety {
    // A broken download keeps its part; the next one continues it only when
    // the remote file has the size and time recorded with it (and, where
    // the server can checksum a part, the part's checksum): else anew.
    bool resume = false;
    // After the transfer, the server's checksum (HASH, else XSHA256, XSHA1,
    // XMD5, XCRC), else its size, against the local data.
    bool verify = false;
    // The modification time goes along (MDTM down, MFMT up).
    bool preserveTime = false;
  };
  // A download through the part file PartFileOf(local); the target changes
  // only to the complete, checked file. A copy of another length than the
  // server's SIZE never replaces it, whatever Verify says.
  int SafeDownload(const std::string& remote, const std::string& local, int passive, const TransferSafety& safety);
  // An upload, then the checks and the time. With resume, a remote part
  // shorter than the file whose checksum (the server's, over that range)
  // matches our first bytes is completed with APPE; else from the start.
  int SafeUpload(const std::string& local, const std::string& remote, int passive, const TransferSafety& safety);
  // The server's checksum of path, whole (from 0, length -1) or of bytes
  // [from, from + length): the kind it used and the value in lower-case
  // hex. False with m_lastError empty when the server offers none.
  bool ServerChecksum(const std::string& path, long long from, long long length, Digest::Kind& kind,
                      std::string& hex);
  // Whether the local file holds what the remote one does, by the server's
  // checksum of the whole file (as ServerChecksum asks it) against the
  // same algorithm over the local bytes. Unknown when the server offers no
  // checksum. False (said) when it could not be told: the connection, a
  // refusal, a local file that cannot be read.
  enum class Likeness { Same, Different, Unknown };
  bool CompareChecksum(const std::string& remote, const std::string& local, Likeness& likeness);

  // What FEAT announced, asked once per connection and logon: the one
  // reading of it that listings and file operations share.
  struct Features {
    bool asked = false;
    bool mlst = false;  // the MLST command
    bool mlsd = false;  // machine listings: MLST, or MLSD named alone
    bool mfmt = false;
    bool rest = false;   // REST STREAM
    bool range = false;  // RANG STREAM, for HASH over a part
    bool utf8 = false;   // UTF8: path names are read as UTF-8
    std::string hash;    // the HASH line's algorithms, upper case, ";"-separated, no "*"
    std::string mlstFacts;  // the MLST line's facts as listed, upper case ("TYPE*;SIZE*;UNIQUE;")
    bool xcrc = false, xmd5 = false, xsha1 = false, xsha256 = false, xsha512 = false;
  };
  // False only when FEAT could not be sent or no reply came.
  bool ServerFeatures(Features& features);
  // Where the server's machine listings offer the unique fact without
  // sending it (pyftpdlib), asks for it beside those it sends (OPTS MLST),
  // so a walk can tell a link back up from a directory. False only when
  // the connection failed; a refusal changes nothing.
  bool AskUniqueFact();
  // The unique fact MLST gives for path, "" where it gives none (or no
  // MLST, or a refusal); false only when the connection failed.
  bool RemoteUnique(const std::string& path, std::string& unique);
  // The features a 2xx reply to FEAT names, its lines as ReadReplyLines
  // gives them.
  static Features ReadFeatures(const std::string& lines);

  // Failure reasons --------------------------------------------------------

  // Sets m_lastError, and its class, unless the operation already gave a
  // reason: the first failure is the cause, later ones follow from it. Set
  // m_lastError only through these, so that its class goes with it.
  void Fail(platform::FailureClass kind, const std::string& why);
  // Sets the reason and its class whatever was there: a reason that says
  // more than the one before it.
  void SetFailure(platform::FailureClass kind, const std::string& why);
  // The class of m_lastError; None while it is empty.
  platform::FailureClass FailureKind() const {
    return m_lastError.empty() ? platform::FailureClass::None : m_lastErrorClass;
  }
  // A wait ran out: gives the reason ("timed out after N s " + waitingFor,
  // N the limit of every wait but connecting, or limitMs when given) and
  // closes the control connection, which is no longer in step.
  void TimedOut(const std::string& waitingFor, long long limitMs = 0);
  // "the server answered VERB: <reply>" for the last command sent, classed
  // by the reply's digit (4xx transient, 5xx permanent, else protocol).
  void FailWithReply();
  // The class of a control connection that failed mid-exchange: a TLS
  // refusal of ours (a renegotiation), else a connection lost.
  platform::FailureClass StreamFailureClass() const;
  // The same for a refusal of the logon: a 5xx is the logon refused.
  void FailLogonWithReply();
  // The deadline of every wait, from m_timeoutSeconds (or m_waits when set).
  platform::WaitPolicy Waits() const;

  // TLS --------------------------------------------------------------------

  // What the TLS layer needs for this connection: the host the control
  // connection goes to, the pinned fingerprint, the time limit.
  platform::TlsOptions TlsSettings() const;
  // False, with the reason in m_lastError, when m_security and
  // m_trustedCertificate cannot work (a malformed pin, a pin without TLS):
  // called before anything connects.
  bool CheckSecuritySettings();

  // State ------------------------------------------------------------------

  // The control channel is whole: commands can go out.
  bool IsConnected() const { return m_pArchiveOut != nullptr; }
  // Anything of a control channel is held (a socket whose connect or logon
  // failed, say) that LogOff or CloseControl would let go.
  bool HoldsControl() const {
    return m_pCtrlSocket != nullptr || m_pCtrlFile != nullptr || m_pArchiveIn != nullptr || m_pArchiveOut != nullptr;
  }
  // A reply, or the start of one, is held where no wait on the socket sees
  // it: read into the reader already, or decrypted inside TLS.
  bool ReplyHeld() const;
  // A reply, or the start of one, can be read without waiting: held, or
  // arrived on the socket.
  bool ReplyWaiting() const;
  const std::string& LastReply() const { return m_lastReply; }
  // Every line of the last whole reply, joined by CR LF (no line end after
  // the last); a single-line reply is LastReply(). Kept to 1 MiB, with the
  // last line always in.
  const std::string& ReplyText() const { return m_replyText; }
  int ReplyDigit() const { return m_replyDigit; }
  // Why the operation failed; empty while nothing has.
  const std::string& LastError() const { return m_lastError; }
  // An operation starts: no reason yet.
  void ClearFailure() { m_lastError.clear(); }
  // The control connection's socket, null when none is held: for the data
  // connection beside it (its address, its waits, its TLS session) and for
  // what a caller may ask of it (its address family, TLS).
  platform::TcpSocket* ControlSocket() const { return m_pCtrlSocket.get(); }
  // The control connection's reader, null without a channel: a reply it
  // holds already no wait on the socket sees.
  const platform::LineReader* ReplyReader() const { return m_pArchiveIn.get(); }
  // Its progress handler, when set, hears every transfer of this engine.
  platform::TransferWatch& Watch() { return m_watch; }

  // Settings ---------------------------------------------------------------

  // The object's Timeout, as the caller set it.
  void SetTimeoutSeconds(int seconds) { m_timeoutSeconds = seconds; }
  int TimeoutSeconds() const { return m_timeoutSeconds; }
  // The waits' limits in place of the Timeout (the one-shot client's own
  // finer limits).
  void SetWaits(const platform::WaitPolicy& waits) { m_waits = waits; }
  // Back to the Timeout's limits.
  void ClearWaits() { m_waits.reset(); }
  // 0 none, 1 explicit (AUTH TLS), 2 implicit; checked when a logon starts.
  void SetSecurity(int mode) { m_security = mode; }
  int Security() const { return m_security; }
  void SetTrustedCertificate(std::string fingerprint) { m_trustedCertificate = std::move(fingerprint); }
  const std::string& TrustedCertificate() const { return m_trustedCertificate; }
  // Where SendLine and ReadLine record the exchange; not owned, null for none.
  void SetProtocolLog(ProtocolLog* log) { m_protocolLog = log; }
  ProtocolLog* ProtocolLogger() const { return m_protocolLog; }

 private:
  std::string m_lastReply;
  std::string m_replyText;
  platform::TransferWatch m_watch;
  std::unique_ptr<platform::LineReader> m_pArchiveIn;
  std::unique_ptr<platform::LineWriter> m_pArchiveOut;
  std::unique_ptr<platform::SocketStream> m_pCtrlFile;
  std::unique_ptr<platform::TcpSocket> m_pCtrlSocket;
  int m_replyDigit = 0;
  std::string m_lastError;
  platform::FailureClass m_lastErrorClass = platform::FailureClass::None;
  int m_timeoutSeconds = 0;
  std::optional<platform::WaitPolicy> m_waits;
  int m_security = 0;
  std::string m_trustedCertificate;
  ProtocolLog* m_protocolLog = nullptr;
  // The host the control connection was made to.
  std::string m_controlHost;
  // Abandon's view of the control connection, from AttachControl to
  // CloseControl.
  platform::Mutex m_abandonLock;
  platform::TcpSocket* m_abandonable = nullptr;
  bool m_abandoned = false;

  // False, the reason given, for a logon type that names no sequence.
  bool CheckLogonType(int logontype);
  // LogOnSequence once the logon type is known to be one.
  bool RunLogon(const std::string& host, int port, const std::string& username, const std::string& password,
                const std::string& acct, const std::string& fwusername, const std::string& fwpassword,
                int logontype);
  bool SecureControl();
  bool ProtectData();
  bool ReadReplyLines(std::string* lines, const platform::Deadline& by = platform::Deadline());
  bool ReadLineBy(const platform::Deadline& deadline);
  // MLST path: Present with its entry (type "dir" for a directory), Absent
  // when the server refused it with 5xx, Unknown on other failures.
  Presence Mlst(const std::string& path, listing::Entry& entry);
  // PWD's directory; false without one.
  bool CurrentRemoteDirectory(std::string& directory);
  bool RemoveTree(const std::string& absolute, int passive, int depth);
  // Binary representation before SIZE (servers refuse it in ASCII).
  bool EnsureBinary();
  // 1 when the remote part was proved ours and completed, 0 on a failure,
  // -1 when nothing was proved (the upload then starts over).
  int AppendToProvedPart(const std::string& local, const std::string& remote, int passive);
  // Keeps track of the representation for the command line about to go
  // out: a TYPE (its reply decides), or a REIN or USER that starts over.
  void NoteType(const std::string& line, size_t verbEnd);
  // Keeps track of the server's restart marker for the command line about
  // to go out (its verb already in m_pendingVerb).
  void NoteRestart(const std::string& line, size_t verbEnd);
  // Clears the last failure and the cancel; false (said) for a path with
  // a line break or without a connection.
  bool ReadyToList(const std::string& path);
  // Learns the server's offset from UTC with one MDTM of sample (a file a
  // LIST of path showed to the minute), or counts a try. False only when
  // the connection broke meanwhile.
  bool LearnClock(const std::string& path, const listing::Entry& sample);
  // This year and month in UTC, from the system clock (a LIST date without
  // a year is placed by it).
  static void ThisMonth(int& year, int& month);

  std::string m_pendingVerb;
  // What the server said about itself in FEAT since the connection or the
  // last USER or REIN.
  Features m_features;
  // The checksum commands the server answered 500-504 on this connection.
  std::string m_unknownChecksums;
  // The representation the server last accepted ('I', 'A'; 0 unknown, as
  // after a reconnect, REIN, USER or a TYPE of another kind).
  char m_representation = 0;
  // What the TYPE whose reply is due asks for.
  char m_typeAsked = 0;
  bool m_typeReplyDue = false;
  bool m_typeEveryTransfer = true;
  UploadTrace m_lastUpload;
  std::function<bool()> m_earlyOffer;
  // The verb of a passive request sent early whose reply is still unread.
  std::string m_earlyPassive;
  bool m_earlyRefused = false;
  // The first directory PWD named before any change of directory on this
  // connection: the session's root, which a recursive removal spares.
  std::string m_sessionRoot;
  bool m_directoryMoved = false;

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
