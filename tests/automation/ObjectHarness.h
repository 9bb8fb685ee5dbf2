// Test-only object shell and argument builders for the Functions tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "automation/Functions.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/Variants.h"

namespace objtest {

// The smallest shell that makes Functions a live object: identity,
// counting, the marshaler. IDispatch and the class information are not
// needed by these tests.
class TestObject final : public Functions {
 public:
  // A counted object (count 1), final construction done.
  static TestObject* Create() {
    auto* object = new TestObject();
    EXPECT_EQ(object->FinalConstruct(static_cast<IFunctions*>(object)), S_OK);
    return object;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IFunctions || riid == IID_IFunctions2) {
      *ppv = static_cast<IFunctions*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IMarshal) return QueryMarshaler(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) {
      FinalRelease();
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD, GUID*) override { return E_NOTIMPL; }

  ULONG refs() const { return m_refs; }
  const FTPclient& client() const { return m_client; }
  bool hasMarshaler() const { return m_marshaler != nullptr; }

  // The argument readers, open to the tests.
  using Functions::ReadOptionalInteger;
  using Functions::ReadOptionalText;
  using Functions::Guard;

 private:
  TestObject() = default;
  std::atomic<ULONG> m_refs{1};
};

// Test names for tables whose rows carry a `name`.
struct CaseNamer {
  template <typename Info>
  std::string operator()(const Info& row) const {
    return row.param.name;
  }
};
inline constexpr CaseNamer CaseName{};

struct Releaser {
  void operator()(TestObject* p) const { p->Release(); }
};
using ObjectPtr = std::unique_ptr<TestObject, Releaser>;
inline ObjectPtr NewObject() { return ObjectPtr(TestObject::Create()); }

// Runs the server's script when a case has one; a case without reaches no
// server.
inline void StartScripted(testsupport::FakeFtpServer& server,
                          const std::function<void(testsupport::FakeFtpServer&)>& script) {
  if (!script) return;
  script(server);
  server.Start();
}

// Strings ------------------------------------------------------------------

struct BstrFree {
  void operator()(OLECHAR* s) const { SysFreeString(s); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFree>;

inline UniqueBstr MakeBstr(std::u16string_view s) {
  return UniqueBstr(SysAllocStringLen(s.data(), static_cast<UINT>(s.size())));
}

// ASCII text as UTF-16.
inline std::u16string U(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Takes ownership of a result string. Reports a null result as a failure.
inline std::u16string Take(BSTR s) {
  EXPECT_NE(s, nullptr) << "a text result is never null";
  std::u16string text(s == nullptr ? u"" : std::u16string(s, SysStringLen(s)));
  SysFreeString(s);
  return text;
}

// UTF-16 back to bytes, for comparing ASCII results.
inline std::string A(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Keeps the strings that variants borrow alive for a test.
class TextPool {
 public:
  BSTR operator()(std::u16string_view s) {
    m_texts.push_back(MakeBstr(s));
    return m_texts.back().get();
  }
  BSTR operator()(std::string_view s) { return (*this)(std::u16string_view(U(s))); }

 private:
  std::vector<UniqueBstr> m_texts;
};

// Variants -----------------------------------------------------------------

using testsupport::MadeVariant;
inline VARIANT VEmpty() { return MadeVariant(VT_EMPTY); }
inline VARIANT VText(BSTR s) { return MadeVariant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = s; }); }
inline VARIANT VI4(LONG n) { return MadeVariant(VT_I4, [&](VARIANT& v) { v.lVal = n; }); }
inline VARIANT VI2(SHORT n) { return MadeVariant(VT_I2, [&](VARIANT& v) { v.iVal = n; }); }
inline VARIANT VBool(bool b) {
  return MadeVariant(VT_BOOL, [&](VARIANT& v) { v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; });
}
inline VARIANT VR8(double d) { return MadeVariant(VT_R8, [&](VARIANT& v) { v.dblVal = d; }); }
inline VARIANT VNull() { return MadeVariant(VT_NULL); }
inline VARIANT VError(SCODE code) { return MadeVariant(VT_ERROR, [&](VARIANT& v) { v.scode = code; }); }
// A reference to another variant, as script hosts pass variables.
inline VARIANT VRef(VARIANT* target) {
  return MadeVariant(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { v.pvarVal = target; });
}

// Connect's twelve arguments with the defaults the type library declares.
struct ConnectArgs {
  TextPool text;
  BSTR host;
  VARIANT port, username, password, acct, fwhost, fwusername, fwpassword, fwport, logontype, transfertype,
      passive;
  // Targets for arguments passed by reference.
  VARIANT inner[2] = {VEmpty(), VEmpty()};
  BSTR innerText = nullptr;
  LONG innerLong = 0;
  VARIANT_BOOL innerBool = VARIANT_FALSE;

  explicit ConnectArgs(uint16_t serverPort, std::string_view hostName = "127.0.0.1")
      : host(text(hostName)),
        port(VI4(serverPort)),
        username(VText(text("anonymous"))),
        password(VText(text("guest@example.com"))),
        acct(VText(text(""))),
        fwhost(VText(text(""))),
        fwusername(VText(text(""))),
        fwpassword(VText(text(""))),
        fwport(VI4(21)),
        logontype(VI4(0)),
        transfertype(VText(text("binary"))),
        passive(VI4(0)) {}

  HRESULT Call(IFunctions& object, LONG* result) {
    return object.Connect(host, port, username, password, acct, fwhost, fwusername, fwpassword, fwport,
                          logontype, transfertype, passive, result);
  }
  // The result, with S_OK required.
  LONG operator()(IFunctions& object) {
    LONG result = -7;
    EXPECT_EQ(Call(object, &result), S_OK);
    return result;
  }
};

// Operation shorthands that insist on S_OK.
inline std::string ReturnMessage(IFunctions& object) {
  BSTR s = nullptr;
  EXPECT_EQ(object.get_ReturnMessage(&s), S_OK);
  return A(Take(s));
}
inline std::string GetCurrentDirectory(IFunctions& object) {
  BSTR s = nullptr;
  EXPECT_EQ(object.GetCurrentDirectory(&s), S_OK);
  return A(Take(s));
}
inline LONG SetCurrentDirectory(IFunctions& object, std::u16string_view directory) {
  UniqueBstr dir = MakeBstr(directory);
  LONG result = -7;
  EXPECT_EQ(object.SetCurrentDirectory(dir.get(), &result), S_OK);
  return result;
}
inline std::string ExecuteCommand(IFunctions& object, std::u16string_view command) {
  UniqueBstr cmd = MakeBstr(command);
  BSTR s = nullptr;
  EXPECT_EQ(object.ExecuteCommand(cmd.get(), &s), S_OK);
  return A(Take(s));
}
inline void Close(IFunctions& object) { EXPECT_EQ(object.Close(), S_OK); }

// The fake server's greeting and the anonymous logon that ConnectArgs'
// defaults produce, up to the TYPE command.
inline const char* const kTypeReply = "200 Type set to I";
inline testsupport::FakeFtpServer& AnonymousLogon(testsupport::FakeFtpServer& srv,
                                                  const std::string& typeCommand = "TYPE I",
                                                  const std::string& typeReply = kTypeReply) {
  return srv.Send("220 ready\r\n")
      .Expect("USER anonymous")
      .Send("331 password please\r\n")
      .Expect("PASS guest@example.com")
      .Send("230 logged in\r\n")
      .Expect(typeCommand)
      .Send(typeReply + "\r\n");
}
inline std::string LastError(IFunctions2& object) {
  BSTR s = nullptr;
  EXPECT_EQ(object.get_LastError(&s), S_OK);
  return A(Take(s));
}
inline LONG LastErrorCode(IFunctions3& object) {
  LONG code = -1;
  EXPECT_EQ(object.get_LastErrorCode(&code), S_OK);
  return code;
}

inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory of the test's own, removed with what is in it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/velkftp-object-XXXXXX";
    m_dir = mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return m_dir / name; }

 private:
  std::filesystem::path m_dir;
};

}  // namespace objtest
