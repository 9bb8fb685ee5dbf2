// The fingerprint parser on arbitrary text: never crashes, leaves its output
// alone on a refusal, and what it accepts is the same 32 bytes as written,
// in the one form that parses back to itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tls/Tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string canonical = "untouched";
  if (!platform::ParseFingerprint(text, canonical)) {
    if (canonical != "untouched") std::abort();
    return 0;
  }
  if (canonical.size() != 95) std::abort();
  std::string digitsIn, digitsOut;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digitsIn += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < canonical.size(); ++i) {
    const char c = canonical[i];
    if (i % 3 == 2) {
      if (c != ':') std::abort();
    } else if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) {
      std::abort();
    } else {
      digitsOut += c;
    }
  }
  if (digitsIn != digitsOut) std::abort();
  std::string again;
  if (!platform::ParseFingerprint(canonical, again) || again != canonical) std::abort();
  return 0;
}
