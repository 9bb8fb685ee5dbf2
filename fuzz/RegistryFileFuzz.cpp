// The registry store reading an arbitrary file: damage is reported, never a
// crash, and a file it accepts can be walked whole.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/objects/Registry.h"

namespace {
// Sets up a new temporary folder on the first call and returns the same path afterwards. The
// variable must be set before the location is asked for, and the folder made because fopen creates
// none.
std::string StoreFile() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/velkftp-fuzz-registry-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("XDG_DATA_HOME", dir, 1);
    path = registry::RegistryLocation();
    std::string folder = path.substr(0, path.rfind('/'));
    std::string command = "mkdir -p '" + folder + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }
  return path;
}

// Visits a key's values, then its subkeys, depth first. The root is the empty path, so its child A
// is "A" and the next level "A\B".
HRESULT Walk(registry::Editor& e, const std::string& path, int depth) {
  // Bounds the recursion, however deep the file nests its keys.
  if (depth > 200) return S_OK;
  std::vector<std::string> values, keys;
  HRESULT hr = e.EnumValues(path, &values);
  if (FAILED(hr)) return hr;
  for (const std::string& v : values) {
    std::string data;
    // A failed listing counts as reported damage, but a value that was listed must be readable.
    if (FAILED(e.GetValue(path, v, &data))) std::abort();
  }
  hr = e.EnumKeys(path, &keys);
  if (FAILED(hr)) return hr;
  for (const std::string& k : keys) {
    hr = Walk(e, path.empty() ? k : path + "\\" + k, depth + 1);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = StoreFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // The result is ignored because refusing a damaged file is a correct outcome.
  registry::RegistryRead([](registry::Editor& e) { return Walk(e, "", 0); });
  return 0;
}
