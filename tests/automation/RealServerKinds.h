// The real servers that the object's tests are parameterized over: a row
// per server (and kind of listing) that says whether it can run here and
// starts one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/RealServers.h"

namespace objtest {

// What a test needs of a running server.
struct RunningServer {
  std::shared_ptr<void> process;
  uint16_t port = 0;
  std::filesystem::path root;
  std::string seenRoot;    // what PWD names root as
  bool anonymous = false;  // does the server let "anonymous" in
  // The name PWD gives the directory at path, from the root.
  std::string Seen(const std::string& path) const { return seenRoot == "/" ? "/" + path : seenRoot + "/" + path; }
};

struct ServerKind {
  const char* name;
  std::function<std::string()> unavailable;
  std::function<RunningServer()> start;
};
inline void PrintTo(const ServerKind& c, std::ostream* os) { *os << c.name; }

template <typename Server, typename Options>
RunningServer StartServer(bool machineListings) {
  Options options;
  options.machineListings = machineListings;
  auto server = std::make_shared<Server>(options);
  // Only the Python server is set up to let "anonymous" in.
  return RunningServer{server, server->port(), server->root(), server->seenRoot(),
                       std::is_same_v<Server, testsupport::PyFtpd>};
}

template <typename Server, typename Options>
ServerKind KindOf(const char* name, bool machineListings) {
  return {name, [] { return Server::Unavailable(); },
          [machineListings] { return StartServer<Server, Options>(machineListings); }};
}

// Both servers as they come (machine listings on).
inline std::vector<ServerKind> RealServerKinds() {
  return {KindOf<testsupport::PyFtpd, testsupport::PyFtpdOptions>("PyFtpd", true),
          KindOf<testsupport::Proftpd, testsupport::ProftpdOptions>("Proftpd", true)};
}

// Both servers with machine listings (MLSD, MLST) and without (LIST only).
inline std::vector<ServerKind> ListingServerKinds() {
  return {KindOf<testsupport::PyFtpd, testsupport::PyFtpdOptions>("PyFtpdMlsd", true),
          KindOf<testsupport::PyFtpd, testsupport::PyFtpdOptions>("PyFtpdList", false),
          KindOf<testsupport::Proftpd, testsupport::ProftpdOptions>("ProftpdMlsd", true),
          KindOf<testsupport::Proftpd, testsupport::ProftpdOptions>("ProftpdList", false)};
}

}  // namespace objtest
