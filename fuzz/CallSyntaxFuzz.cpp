// The velkftp call-syntax parser on arbitrary lines: never crashes, and a
// call it accepts reads back the same when written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/CallSyntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  host::Call call;
  std::string error;
  if (host::ParseCall(line, &call, &error) != host::ParseResult::Ok) return 0;
  const std::string written = host::FormatCall(call);
  host::Call again;
  if (host::ParseCall(written, &again, &error) != host::ParseResult::Ok) std::abort();
  if (host::FormatCall(again) != written) std::abort();
  return 0;
}
