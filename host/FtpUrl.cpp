#include "host/FtpUrl.h"

#include "platform/base/Ascii.h"

namespace host {
namespace {

// Percent-decodes part; what names it in messages. A NUL, CR or LF cannot
// reach a server's command line, so it is refused here with its place.
bool Decode(const std::string& part, const char* what, std::string* out, std::string* error) {
  // On failure *out holds whatever was decoded before the bad character, so it is meaningful only
  // after a true result.
  out->clear();
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      const int hi = i + 1 < part.size() ? platform::HexDigit(part[i + 1]) : -1;
      const int lo = i + 2 < part.size() ? platform::HexDigit(part[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *error = std::string("the ") + what + " holds a '%' that is not followed by two hexadecimal digits";
        return false;
      }
      // For %41, hi is 4 and lo is 1, which gives 65, an 'A'. i then stands on the second digit
      // and the loop's own step passes it.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      if (c == '\0' || c == '\r' || c == '\n') {
        *error = std::string("the ") + what + " holds an encoded NUL, CR or LF, which no FTP command can carry";
        return false;
      }
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *error = std::string("the ") + what + " holds a control character";
      return false;
    }
    *out += c;
  }
  return true;
}

// What a path segment or user name keeps unencoded when written back.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || static_cast<unsigned char>(c) >= 0x80;
}

// Percent-encodes each byte that is neither unreserved nor listed in keep, a NUL-terminated set of
// extra characters: a space (0x20) becomes %20. Bytes from 0x80 up count as unreserved, so UTF-8
// names stay readable in messages.
std::string Encode(const std::string& text, const char* keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    bool plain = Unreserved(c);
    for (const char* k = keep; !plain && *k; ++k) plain = c == *k;
    if (plain) {
      out += c;
    } else {
      // char may be signed; without the unsigned copy a negative value would index outside kHex.
      const unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

// Tests the scheme alone; ParseFtpUrl may still refuse the rest.
bool LooksLikeFtpUrl(const std::string& text) {
  return platform::StartsNoCase(text, "ftp://") || platform::StartsNoCase(text, "ftps://");
}

// After a false result *url may hold the parts read so far and must not be used.
bool ParseFtpUrl(const std::string& text, FtpUrl* url, std::string* error) {
  *url = FtpUrl{};
  error->clear();
  size_t pos;
  if (platform::StartsNoCase(text, "ftp://")) {
    pos = 6;
  } else if (platform::StartsNoCase(text, "ftps://")) {
    url->implicitTls = true;
    pos = 7;
  } else {
    *error = "an address starts with ftp:// or ftps://";
    return false;
  }
  // Looks at the raw text, so %3F and %23 pass here and are decoded later as ordinary characters.
  if (text.find_first_of("?#", pos) != std::string::npos) {
    *error = "a '?' or '#' in an address is written %3F or %23";
    return false;
  }
  const size_t slash = text.find('/', pos);
  const std::string authority = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
  const std::string rawPath = slash == std::string::npos ? "" : text.substr(slash + 1);

  std::string hostPort = authority;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    // Only a raw ':' is refused. An encoded %3A passes and becomes a ':' inside the user name,
    // which Display encodes again.
    if (userInfo.find(':') != std::string::npos) {
      *error =
          "a password in the address would be visible to every local user: give it in ~/.netrc, on standard "
          "input with --password-stdin, or at the prompt";
      return false;
    }
    if (!Decode(userInfo, "user name", &url->user, error)) return false;
    if (url->user.empty()) {
      *error = "the user name before '@' is empty";
      return false;
    }
  }

  std::string portText;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string::npos) {
      *error = "an IPv6 address in brackets has no closing ']'";
      return false;
    }
    std::string literal = hostPort.substr(1, close - 1);
    // RFC 6874: the zone's '%' is written %25.
    const size_t zone = literal.find("%25");
    std::string zoneText;
    // For fe80::1%25eth0 the zone is found at 7: zoneText becomes eth0, literal becomes fe80::1,
    // and the host is stored as fe80::1%eth0. A '%' not written as %25 stays in literal and fails
    // the character check below.
    if (zone != std::string::npos) {
      if (!Decode(literal.substr(zone + 3), "zone", &zoneText, error)) return false;
      literal = literal.substr(0, zone);
    }
    if (literal.empty() || literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        literal.find(':') == std::string::npos) {
      *error = "what is in brackets is no IPv6 address";
      return false;
    }
    url->host = zoneText.empty() ? literal : literal + "%" + zoneText;
    const std::string rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        *error = "unexpected text after the IPv6 address";
        return false;
      }
      portText = rest.substr(1);
      // The "-" marks a ':' with nothing after it. Left empty, portText would mean that no port
      // was written; this way the digit check refuses it.
      if (portText.empty()) portText = "-";
    }
  } else {
    const size_t colon = hostPort.rfind(':');
    std::string name = hostPort;
    if (colon != std::string::npos) {
      name = hostPort.substr(0, colon);
      portText = hostPort.substr(colon + 1);
      if (portText.empty()) portText = "-";
      // A second ':' means an unbracketed IPv6 address: ::1 splits into the name ":" and the port
      // "1".
      if (name.find(':') != std::string::npos) {
        *error = "an IPv6 address is written in brackets: ftp://[::1]:2121/";
        return false;
      }
    }
    if (!Decode(name, "host name", &url->host, error)) return false;
    // Runs on the decoded name, so an encoded delimiter such as %2F is caught as well.
    if (url->host.find_first_of(" /@[]") != std::string::npos) {
      *error = "the host name holds a character no host name has";
      return false;
    }
  }
  if (url->host.empty()) {
    *error = "the address names no host";
    return false;
  }
  if (!portText.empty()) {
    long port = 0;
    // The length limit keeps port at 99999 or less, so it cannot overflow; 70000 gets through the
    // loop and fails the range test.
    bool digits = portText.size() <= 5;
    for (char c : portText) {
      if (c < '0' || c > '9') digits = false;
      if (digits) port = port * 10 + (c - '0');
    }
    if (!digits || port < 1 || port > 65535) {
      *error = "the port is not a number from 1 to 65535";
      return false;
    }
    url->port = static_cast<int>(port);
  }
  if (!Decode(rawPath, "path", &url->path, error)) return false;
  // Taken from the written text, because the loop below strips the slash: pub/ gives directory
  // true and path pub. That loop's size test keeps the root path "/" whole.
  url->directory = rawPath.empty() || rawPath.back() == '/';
  // A trailing '/' says "directory"; the server's name is the same without.
  while (url->path.size() > 1 && url->path.back() == '/') url->path.pop_back();
  return true;
}

std::string FtpUrl::BaseName() const {
  if (directory) return "";
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FtpUrl::Display() const {
  std::string out = implicitTls ? "ftps://" : "ftp://";
  if (!user.empty()) out += Encode(user, "!$&'()*+,;=") + "@";
  // A ':' in the host marks an IPv6 address, which needs its brackets back, and its zone's '%'
  // written as %25 again.
  if (host.find(':') != std::string::npos) {
    std::string h = host;
    const size_t zone = h.find('%');
    if (zone != std::string::npos) h = h.substr(0, zone) + "%25" + h.substr(zone + 1);
    out += "[" + h + "]";
  } else {
    out += host;
  }
  if (port != 0) out += ":" + std::to_string(port);
  out += "/";
  std::string p = path;
  if (!p.empty() && p[0] == '/') {
    out += "%2F";
    p = p.substr(1);
  }
  out += Encode(p, "/!$&'()*+,;=:@");
  // With p empty the address already ends in its slash or in %2F, so nothing is added.
  if (directory && !p.empty()) out += "/";
  return out;
}

std::string JoinRemote(const std::string& dir, const std::string& name) {
  // An empty dir stands for the logon directory, so name stays relative; a leading '/' here would
  // make it absolute.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace host
