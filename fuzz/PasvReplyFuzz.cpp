// The PASV reply parser on arbitrary lines: never crashes, and fails only
// for a line without "(" or ")".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/PasvReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string address = "untouched";
  int port = -7;
  const bool parsed = ParsePasvReply(line, address, port);
  const bool hasBoth = line.find('(') != std::string::npos && line.find(')') != std::string::npos;
  if (parsed != hasBoth) std::abort();
  if (!parsed && (address != "untouched" || port != -7)) std::abort();
  if (parsed && address.find(',') != std::string::npos) std::abort();
  return 0;
}
