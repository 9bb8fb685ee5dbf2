// The one-operation calls, the same over every store: each is one update or
// one read of its own.
#include "platform/objects/Registry.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/objects/RegistryError.h"

namespace registry {

namespace {
// Kept in a fixed buffer: a thread_local with a destructor would pin a
// shared module that uses the registry in memory until its thread ends.
struct LastErrorText {
  char text[512];
  size_t size;
};
thread_local LastErrorText t_lastError;
}  // namespace

HRESULT RegistryFail(HRESULT hr, std::string_view message) {
  t_lastError.size = message.size() < sizeof t_lastError.text ? message.size() : sizeof t_lastError.text;
  std::memcpy(t_lastError.text, message.data(), t_lastError.size);
  return hr;
}

void ClearRegistryError() { t_lastError.size = 0; }

HRESULT CheckValueText(std::string_view name, std::string_view data) {
  for (const auto& [text, what] : {std::pair{name, "value name"}, std::pair{data, "value data"}}) {
    if (text.find('\0') != std::string_view::npos)
      return RegistryFail(E_INVALIDARG, std::string(what) + " holds a NUL character");
  }
  return S_OK;
}

std::string RegistryLastError() { return std::string(t_lastError.text, t_lastError.size); }

HRESULT CreateKey(const std::string& path) {
  return RegistryUpdate([&](Editor& e) { return e.CreateKey(path); });
}
HRESULT KeyExists(const std::string& path) {
  return RegistryRead([&](Editor& e) { return e.KeyExists(path); });
}
HRESULT DeleteKey(const std::string& path) {
  return RegistryUpdate([&](Editor& e) { return e.DeleteKey(path); });
}
HRESULT SetValue(const std::string& path, const std::string& name, const std::string& data) {
  return RegistryUpdate([&](Editor& e) { return e.SetValue(path, name, data); });
}
HRESULT GetValue(const std::string& path, const std::string& name, std::string* data) {
  return RegistryRead([&](Editor& e) { return e.GetValue(path, name, data); });
}
HRESULT DeleteValue(const std::string& path, const std::string& name) {
  return RegistryUpdate([&](Editor& e) { return e.DeleteValue(path, name); });
}
HRESULT EnumKeys(const std::string& path, std::vector<std::string>* names) {
  return RegistryRead([&](Editor& e) { return e.EnumKeys(path, names); });
}
HRESULT EnumValues(const std::string& path, std::vector<std::string>* names) {
  return RegistryRead([&](Editor& e) { return e.EnumValues(path, names); });
}

}  // namespace registry
