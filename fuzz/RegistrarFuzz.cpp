// The registrar on arbitrary scripts, applied to a private registry: a
// script is refused with a clear result or applied and reversed, never a
// crash; the store stays readable either way.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/objects/Registry.h"
#include "server/Registrar.h"

namespace {
void PrivateRegistry() {
  static bool done = false;
  if (done) return;
  char dir[] = "/tmp/velkftp-fuzz-registrar-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("XDG_DATA_HOME", dir, 1);
  done = true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrivateRegistry();
  const std::string script(reinterpret_cast<const char*>(data), size);
  Registrar registrar;
  registrar.AddReplacement("MODULE", "/opt/it's/VelkFTP.so");
  HRESULT hr = registrar.Register(script);
  if (FAILED(hr) && registrar.LastError().empty()) std::abort();
  if (SUCCEEDED(hr)) registrar.Unregister(script);
  if (FAILED(registry::RegistryRead([](registry::Editor& e) { return e.KeyExists(""); }))) std::abort();
  return 0;
}
