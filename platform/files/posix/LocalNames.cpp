/*
 * Accepts a listed name as a local one unless it could reach outside its directory; names keep
 * their bytes both ways.
 */
#include "platform/files/LocalNames.h"

namespace platform {

bool LocalNameOf(const std::string& listed, std::string& local) {
  // The explicit length keeps the NUL in the set.
  const bool pathSyntax = listed.find_first_of(std::string("/\0", 2)) != std::string::npos;
  if (listed.empty() || listed == "." || listed == ".." || pathSyntax) return false;
  local = listed;
  return true;
}

std::string LocalNameKey(const std::string& local) { return local; }

bool WireNameOf(const std::string& local, const std::function<bool()>&, std::string& wire) {
  wire = local;
  return true;
}

}  // namespace platform
