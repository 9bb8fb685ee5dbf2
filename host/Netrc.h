// The ~/.netrc file that ftp, curl and lftp read: "machine NAME login USER
// password SECRET" entries (tokens separated by blanks or line ends, in any
// order within an entry), "default" for any other host, "account", and
// "macdef NAME" whose body runs to the next empty line and is skipped.
// Double-quoted tokens may hold blanks, \" and \\.
#pragma once

#include <string>

namespace host {

struct NetrcEntry {
  bool found = false;
  std::string login;
  std::string password;
  bool hasPassword = false;
  std::string account;
};

// The entry for host (compared without regard to case): the first machine
// entry for it whose login is user (any login when user is ""), else the
// default entry under the same rule. found is false when none applies.
NetrcEntry LookUpNetrc(const std::string& text, const std::string& host, const std::string& user);

}  // namespace host
