// An ftp:// or ftps:// address as velkftp's commands take it:
//
//   ftp://[user@]host[:port][/path]      ftps:// for TLS from the first byte
//
// host is a name, an IPv4 address or an IPv6 address in brackets (a zone as
// RFC 6874 writes it, [fe80::1%25eth0]). Every part is percent-decoded as
// RFC 3986 has it. The path is the server's path name: what follows the
// slash after the authority, decoded, relative to the directory the logon
// starts in; a first segment of %2F makes it absolute (ftp://h/%2Fetc/x is
// /etc/x), as curl and lftp read it. A password in the address is refused:
// a command line is visible to every local user.
#pragma once

#include <string>

namespace host {

struct FtpUrl {
  bool implicitTls = false;  // ftps://
  std::string user;          // "" when none was given
  std::string host;          // without brackets
  int port = 0;              // 0 when none was given
  std::string path;          // decoded; "" for the logon directory
  bool directory = false;    // the written path ended in '/' (or was empty)

  int PortOrDefault() const { return port != 0 ? port : implicitTls ? 990 : 21; }
  // The last segment of path; "" when path names a directory.
  std::string BaseName() const;
  // The address written back, for messages: percent-encoded where needed, no
  // password (it never holds one).
  std::string Display() const;
};

// Parses text into *url. False with *error saying what is wrong, never
// quoting what follows a ':' in the user part (it would be a password).
bool ParseFtpUrl(const std::string& text, FtpUrl* url, std::string* error);

// Whether text is written as an ftp:// or ftps:// address.
bool LooksLikeFtpUrl(const std::string& text);

// A path joined to a name with one '/'.
std::string JoinRemote(const std::string& dir, const std::string& name);

}  // namespace host
