// The classes a failure falls into, as LastErrorCode hands them out and
// velkftp's exit status repeats them: a stable set a script can branch on
// (retry later, fix the password, fix the path). The numbers are part of
// the contract; new classes may only be added at the end.
#pragma once

namespace platform {

enum class FailureClass : int {
  None = 0,             // the last operation succeeded
  Other = 1,            // no class fits; LastError tells
  Argument = 2,         // the call can never work as written
  LocalFile = 3,        // a local file or directory cannot be read, written or made
  NameResolution = 4,   // the host name is not found
  ConnectFailed = 5,    // the connection was refused or the host is unreachable
  ConnectionLost = 6,   // closed or reset mid-operation, or no session open
  TimeLimit = 7,        // Timeout ran out
  Tls = 8,              // handshake, certificate or pin refused
  LogonRefused = 9,     // the server or a proxy refused the logon
  ServerPermanent = 10, // a 5xx reply to anything but the logon
  ServerTransient = 11, // a 4xx reply (421 among them)
  Verification = 12,    // a checksum or size after a transfer did not match
  Cancelled = 13,       // CancelTransfer or Ctrl-C
  Protocol = 14,        // the server's reply made no sense
};

// The class of a refusal by reply digit: 4 transient, 5 permanent, any other
// (a reply where none of its kind belongs) a protocol error.
constexpr FailureClass ReplyFailureClass(int replyDigit) {
  return replyDigit == 4 ? FailureClass::ServerTransient
         : replyDigit == 5 ? FailureClass::ServerPermanent
                           : FailureClass::Protocol;
}

// Classes where the same call may work later without any change: the
// connection or the server's state, not the request, was the cause (a
// server restarting refuses connections for a while).
constexpr bool MayPass(FailureClass c) {
  return c == FailureClass::ConnectFailed || c == FailureClass::ConnectionLost || c == FailureClass::TimeLimit ||
         c == FailureClass::ServerTransient;
}

}  // namespace platform
