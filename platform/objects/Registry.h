// The classes root of the registry (HKEY_CLASSES_ROOT), as the registrar
// and the object runtime use it.
//
// Paths are relative to the classes root, components separated by a
// backslash ("CLSID\\{...}\\InprocServer32"); the empty path is the root
// itself. Key and value names compare without regard to ASCII letter case
// and keep the case they were created with. The value with the empty name
// is the key's default value. Every value is a string.
//
// On Windows these are the platform's registry calls. Elsewhere the
// registry is one per-user text file (see RegistryLocation); every update
// is applied under an exclusive lock to a fresh copy that then replaces the
// file, so concurrent writers never corrupt it nor lose each other's keys.
//
// Results: S_OK; S_FALSE where noted; E_INVALIDARG for a malformed path or
// name; REGDB_E_KEYMISSING for a key or value that does not exist;
// REGDB_E_READREGDB when the store cannot be read or is damaged;
// REGDB_E_WRITEREGDB when it cannot be written. After a failure,
// RegistryLastError() describes it for people.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/AutomationTypes.h"

namespace registry {

// The operations on keys and values. Inside RegistryUpdate the changes are
// collected and land together; the free functions below apply one each.
class Editor {
 public:
  // Creates the key and any missing parent; S_OK also when it exists.
  virtual HRESULT CreateKey(const std::string& path) = 0;
  // S_OK when the key exists, S_FALSE when it does not.
  virtual HRESULT KeyExists(const std::string& path) = 0;
  // Deletes the key with everything below it; S_FALSE when it was absent.
  // The root cannot be deleted (E_INVALIDARG).
  virtual HRESULT DeleteKey(const std::string& path) = 0;
  // Sets a value, creating the key (and its parents) when needed.
  virtual HRESULT SetValue(const std::string& path, const std::string& name,
                           const std::string& data) = 0;
  // Reads a value; REGDB_E_KEYMISSING when the key or the value is absent.
  virtual HRESULT GetValue(const std::string& path, const std::string& name,
                           std::string* data) = 0;
  // Deletes a value; S_FALSE when the key or the value was absent.
  virtual HRESULT DeleteValue(const std::string& path, const std::string& name) = 0;
  // Names of the direct subkeys, in stored order.
  virtual HRESULT EnumKeys(const std::string& path, std::vector<std::string>* names) = 0;
  // Names of the values of a key, in stored order ("" for the default value).
  virtual HRESULT EnumValues(const std::string& path, std::vector<std::string>* names) = 0;

 protected:
  ~Editor() = default;
};

// Runs `body` against the registry as one read-modify-write: where the
// platform allows, either every change it made lands or, when it returns a
// failure, none does. Returns the body's failure, or the store's. An update
// (or a read, or a free function below) started by the body on the same
// thread joins it; in the per-user file its changes then land together with
// the body's, and readers see the state before or after the whole of it.
HRESULT RegistryUpdate(const std::function<HRESULT(Editor&)>& body);

// Runs `body` against one consistent snapshot (inside an update: the state
// that update has made so far); changes it makes are dropped.
HRESULT RegistryRead(const std::function<HRESULT(Editor&)>& body);

// One operation each, with the meaning of the Editor methods.
HRESULT CreateKey(const std::string& path);
HRESULT KeyExists(const std::string& path);
HRESULT DeleteKey(const std::string& path);
HRESULT SetValue(const std::string& path, const std::string& name, const std::string& data);
HRESULT GetValue(const std::string& path, const std::string& name, std::string* data);
HRESULT DeleteValue(const std::string& path, const std::string& name);
HRESULT EnumKeys(const std::string& path, std::vector<std::string>* names);
HRESULT EnumValues(const std::string& path, std::vector<std::string>* names);

// 64-bit Windows keeps the class keys of 32-bit and of 64-bit programs
// apart, in two views, while other keys (program identifiers among them)
// are one for both. S_OK when `path` exists in the view of the other word
// size, S_FALSE when it does not or the system has only the one view.
HRESULT OtherViewKeyExists(const std::string& path);

// Where the registry lives, for messages: a file path, or the root's name.
std::string RegistryLocation();

// A description of this thread's last registry failure ("" if none).
std::string RegistryLastError();

}  // namespace registry
