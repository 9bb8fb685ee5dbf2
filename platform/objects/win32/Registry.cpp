// The classes root through the system's registry calls. An update is applied
// as it goes: the registry offers no transaction that works everywhere this
// module runs, so a body that fails partway leaves its earlier changes, as
// the platform's own registrar does.
//
// Text goes through the wide calls in the narrow form of local file names
// (WidePath.h): the module's path is among the values and may hold any
// character; ASCII, which every key and name here is, reads the same in
// every form.
#include "platform/objects/Registry.h"
#include "platform/objects/RegistryError.h"
#include "platform/files/win32/WidePath.h"

#include <iterator>
#include <new>
#include <string_view>

namespace registry {

namespace {

constexpr size_t kMaxKeyNameLength = 255;

using platform::NarrowPath;
using platform::WidePath;

HRESULT Fail(HRESULT hr, const std::string& message) { return RegistryFail(hr, message); }

std::string SystemText(LONG code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "system error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

HRESULT FailCode(HRESULT hr, LONG code, const std::string& what) { return Fail(hr, what + ": " + SystemText(code)); }

// Null for the empty name: the key's default value, or the key itself.
const wchar_t* NameOrNull(const std::wstring& name) { return name.empty() ? nullptr : name.c_str(); }

// The same path rules on every build: components not empty, at most 255
// characters, no control characters.
HRESULT CheckPath(std::string_view path) {
  if (path.empty()) return S_OK;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return Fail(E_INVALIDARG, "empty key name in path '" + std::string(path) + "'");
    if (part.size() > kMaxKeyNameLength)
      return Fail(E_INVALIDARG, "key name longer than 255 characters in path '" + std::string(path) + "'");
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return Fail(E_INVALIDARG, "control character in key path '" + std::string(path) + "'");
    }
    if (end == std::string_view::npos) return S_OK;
    start = end + 1;
  }
}

class Key {
 public:
  Key() = default;
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* Out() { return &m_key; }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

// Opens an existing key for reading; S_FALSE when it is absent.
HRESULT OpenExisting(const std::string& path, REGSAM access, Key& key) {
  HRESULT hr = CheckPath(path);
  if (FAILED(hr)) return hr;
  LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, NameOrNull(WidePath(path)), 0, access, key.Out());
  if (rc == ERROR_SUCCESS) return S_OK;
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return S_FALSE;
  return FailCode(REGDB_E_READREGDB, rc, "cannot open key '" + path + "'");
}

HRESULT OpenOrCreate(const std::string& path, Key& key) {
  HRESULT hr = CheckPath(path);
  if (FAILED(hr)) return hr;
  if (path.empty()) {
    LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_ALL_ACCESS, key.Out());
    return rc == ERROR_SUCCESS ? S_OK : FailCode(REGDB_E_WRITEREGDB, rc, "cannot open the classes root");
  }
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, WidePath(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, key.Out(), nullptr);
  return rc == ERROR_SUCCESS ? S_OK : FailCode(REGDB_E_WRITEREGDB, rc, "cannot create key '" + path + "'");
}

class SystemEditor final : public Editor {
 public:
  // The key whose names are to be listed, open, and names cleared for them.
  HRESULT OpenToList(const std::string& path, REGSAM access, Key& key, std::vector<std::string>* names) {
    if (!names) return Fail(E_POINTER, "no place for the names");
    const HRESULT hr = OpenExisting(path, access, key);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return Fail(REGDB_E_KEYMISSING, "key '" + path + "' does not exist");
    names->clear();
    return S_OK;
  }

  HRESULT CreateKey(const std::string& path) override {
    Key key;
    return OpenOrCreate(path, key);
  }

  HRESULT KeyExists(const std::string& path) override {
    Key key;
    return OpenExisting(path, KEY_QUERY_VALUE, key);
  }

  HRESULT DeleteKey(const std::string& path) override {
    HRESULT hr = CheckPath(path);
    if (FAILED(hr)) return hr;
    if (path.empty()) return Fail(E_INVALIDARG, "the root key cannot be deleted");
    const std::wstring wide = WidePath(path);
    LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, wide.c_str());
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return S_FALSE;
    if (rc != ERROR_SUCCESS) return FailCode(REGDB_E_WRITEREGDB, rc, "cannot delete key '" + path + "'");
    // RegDeleteTree empties the key and removes it; some systems leave the
    // emptied key behind.
    rc = RegDeleteKeyW(HKEY_CLASSES_ROOT, wide.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return FailCode(REGDB_E_WRITEREGDB, rc, "cannot delete key '" + path + "'");
    return S_OK;
  }

  HRESULT SetValue(const std::string& path, const std::string& name, const std::string& data) override {
    HRESULT hr = CheckValueText(name, data);
    if (FAILED(hr)) return hr;
    Key key;
    hr = OpenOrCreate(path, key);
    if (FAILED(hr)) return hr;
    const std::wstring wide = WidePath(data);
    LONG rc = RegSetValueExW(key.Get(), NameOrNull(WidePath(name)), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(wide.c_str()),
                             static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    return rc == ERROR_SUCCESS ? S_OK : FailCode(REGDB_E_WRITEREGDB, rc, "cannot set a value of '" + path + "'");
  }

  HRESULT GetValue(const std::string& path, const std::string& name, std::string* data) override {
    if (!data) return Fail(E_POINTER, "no place for the value");
    Key key;
    HRESULT hr = OpenExisting(path, KEY_QUERY_VALUE, key);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return Fail(REGDB_E_KEYMISSING, "key '" + path + "' does not exist");
    const std::wstring wideName = WidePath(name);
    const wchar_t* valueName = NameOrNull(wideName);
    for (;;) {
      DWORD type = 0, size = 0;
      LONG rc = RegQueryValueExW(key.Get(), valueName, nullptr, &type, nullptr, &size);
      if (rc == ERROR_FILE_NOT_FOUND) {
        return Fail(REGDB_E_KEYMISSING, "key '" + path + "' has no value " +
                                            (name.empty() ? std::string("(default)") : "'" + name + "'"));
      }
      if (rc != ERROR_SUCCESS) return FailCode(REGDB_E_READREGDB, rc, "cannot read a value of '" + path + "'");
      if (type != REG_SZ && type != REG_EXPAND_SZ)
        return Fail(REGDB_E_READREGDB, "a value of '" + path + "' is not text");
      // Sizes are in bytes; another writer's odd count still fits.
      std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = size;
      rc = RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got);
      if (rc == ERROR_MORE_DATA) continue;  // it grew meanwhile
      if (rc != ERROR_SUCCESS) return FailCode(REGDB_E_READREGDB, rc, "cannot read a value of '" + path + "'");
      text.resize(got / sizeof(wchar_t));
      // Stored text may or may not carry its terminating NUL.
      std::wstring::size_type nul = text.find(L'\0');
      if (nul != std::wstring::npos) text.resize(nul);
      *data = NarrowPath(text.data(), text.size());
      return S_OK;
    }
  }

  HRESULT DeleteValue(const std::string& path, const std::string& name) override {
    Key key;
    HRESULT hr = OpenExisting(path, KEY_SET_VALUE, key);
    if (hr != S_OK) return hr;
    LONG rc = RegDeleteValueW(key.Get(), NameOrNull(WidePath(name)));
    if (rc == ERROR_FILE_NOT_FOUND) return S_FALSE;
    return rc == ERROR_SUCCESS ? S_OK : FailCode(REGDB_E_WRITEREGDB, rc, "cannot delete a value of '" + path + "'");
  }

  HRESULT EnumKeys(const std::string& path, std::vector<std::string>* names) override {
    Key key;
    const HRESULT hr = OpenToList(path, KEY_ENUMERATE_SUB_KEYS, key, names);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0;; ++i) {
      wchar_t name[kMaxKeyNameLength + 1];
      DWORD length = static_cast<DWORD>(std::size(name));
      LONG rc = RegEnumKeyExW(key.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) return S_OK;
      if (rc != ERROR_SUCCESS) return FailCode(REGDB_E_READREGDB, rc, "cannot list the keys of '" + path + "'");
      names->push_back(NarrowPath(name, length));
    }
  }

  HRESULT EnumValues(const std::string& path, std::vector<std::string>* names) override {
    Key key;
    const HRESULT hr = OpenToList(path, KEY_QUERY_VALUE, key, names);
    if (FAILED(hr)) return hr;
    // The longest value name the registry allows, and its NUL.
    std::wstring name(16384, L'\0');
    for (DWORD i = 0;; ++i) {
      DWORD length = static_cast<DWORD>(name.size());
      LONG rc = RegEnumValueW(key.Get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) return S_OK;
      if (rc != ERROR_SUCCESS) return FailCode(REGDB_E_READREGDB, rc, "cannot list the values of '" + path + "'");
      names->push_back(NarrowPath(name.data(), length));
    }
  }
};

HRESULT Guarded(const std::function<HRESULT(Editor&)>& body) {
  ClearRegistryError();
  try {
    SystemEditor editor;
    return body(editor);
  } catch (const std::bad_alloc&) {
    return Fail(E_OUTOFMEMORY, "out of memory");
  } catch (...) {
    return Fail(E_FAIL, "unexpected failure in the registry");
  }
}

}  // namespace

HRESULT RegistryUpdate(const std::function<HRESULT(Editor&)>& body) { return Guarded(body); }

// The system registry has no snapshot; the body reads the live keys.
HRESULT RegistryRead(const std::function<HRESULT(Editor&)>& body) { return Guarded(body); }

HRESULT OtherViewKeyExists(const std::string& path) {
  ClearRegistryError();
  HRESULT hr = CheckPath(path);
  if (FAILED(hr)) return hr;
#if defined(_WIN64)
  const REGSAM otherView = KEY_WOW64_32KEY;
#else
  // A 32-bit system has no 64-bit view; there the flag would open our own.
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return S_FALSE;
  const REGSAM otherView = KEY_WOW64_64KEY;
#endif
  Key key;
  return OpenExisting(path, KEY_QUERY_VALUE | otherView, key);
}

std::string RegistryLocation() { return "HKEY_CLASSES_ROOT"; }

}  // namespace registry
