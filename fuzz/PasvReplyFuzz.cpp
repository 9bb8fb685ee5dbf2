// The PASV and EPSV reply parsers on arbitrary lines: never crash; PASV
// fails only for a line without "(" or ")", EPSV yields a real port or
// nothing.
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
  int extended = -7;
  if (ParseEpsvReply(line, extended) ? (extended < 1 || extended > 65535) : extended != -7) std::abort();
  return 0;
}
