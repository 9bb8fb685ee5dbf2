// velkftp's way into a VelkFTP.Functions object: every member is looked up
// by name and called late-bound, as a script host calls it, so a module
// that lacks a member is told apart from one whose member failed.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "VelkFTP.h"
#include "host/CallSyntax.h"
#include "host/ProgressBar.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/base/AutomationTypes.h"
#include "platform/base/OwnedVariant.h"

namespace host {

// hr in hex with a few words for the ones velkftp meets.
std::string DescribeHresult(HRESULT hr);
// The registry's own explanation when the store itself is at fault ("" if
// it is readable), on a line of its own.
std::string RegistryDetail();

// The object runtime initialised for the scope of one host call.
class ComScope {
 public:
  ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT m_hr;
};

using Value = platform::OwnedVariant;

CallArgument TextArgument(const std::string& text);
CallArgument IntegerArgument(int32_t value);
CallArgument BooleanArgument(bool value);
CallArgument NamedArgument(const std::string& name, CallArgument value);

// The sink velkftp connects to the object's events: it draws the
// transfer's progress line on standard error, and wipes it.
class ProgressSink final : public IDispatch {
 public:
  explicit ProgressSink(int width) : m_bar(width) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  // Lives on its owner's stack, which unadvises it before it goes.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                                   UINT*) override;
  // Wipes the line; extra blanks beyond it cover what the terminal echoed
  // after it (a ^C).
  void Clear(size_t extra = 0);

 private:
  ProgressBar m_bar;
  std::atomic<ULONG> m_refs{0};
};

// Connects sink to the object's events for as long as it lives.
class Advised {
 public:
  Advised(IDispatch* object, IDispatch* sink);
  ~Advised();
  Advised(const Advised&) = delete;
  Advised& operator=(const Advised&) = delete;

 private:
  IConnectionPoint* m_point = nullptr;
  DWORD m_cookie = 0;
};

class ObjectCaller {
 public:
  explicit ObjectCaller(IDispatch* object) : m_object(object) {}

  // Whether the object has a member of this name.
  bool Has(const std::string& name);

  // Dispatches call (a bare name reads a property when it is one). True
  // with *result set (VT_EMPTY for none) and *property saying whether a
  // property was read; false with *error saying why it could not be made,
  // naming no argument's value.
  bool Invoke(const Call& call, VARIANT* result, bool* property, std::string* error);

  // name = value, as a script assigns it. False with *error, which is the
  // object's own reason (LastError) when it refused the value.
  bool Assign(const std::string& name, const CallArgument& value, std::string* error);

  // A text or integer property's value; "" or false when it cannot be read
  // (a module without it).
  std::string Text(const char* property);
  bool Integer(const char* property, long* value);

  // Why the last operation failed: LastError, else the reply text.
  std::string Reason();

 private:
  IDispatch* m_object;
};

// Set by the interrupt handler; a run stops after the call in progress.
extern std::atomic<bool> g_interrupted;

// One VelkFTP.Functions object for a command: created from the registry,
// with Ctrl-C cancelling its transfer and, when asked, the progress line
// and the protocol trace on standard error.
class HostObject {
 public:
  HostObject();
  ~HostObject();
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;

  // False after saying why on standard error.
  bool Create();
  // Progress line when standard error is a terminal and show is true.
  void ShowProgress(bool show);
  // The protocol exchange appended to standard error as it is open.
  bool StartTrace(std::string* error);
  // Before printing anything: what the trace has written goes first, and
  // the progress line (and after Ctrl-C the terminal's echo of it) is wiped.
  void BeforeOutput();

  ObjectCaller& caller() { return *m_caller; }
  IDispatch* object() { return m_object; }

 private:
  struct Parts;
  IDispatch* m_object = nullptr;
  IFunctions2* m_cancel = nullptr;
  std::unique_ptr<ObjectCaller> m_caller;
  std::unique_ptr<Parts> m_parts;
};

}  // namespace host
