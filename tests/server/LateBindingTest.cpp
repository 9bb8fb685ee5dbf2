// Late binding through the module's IDispatch, created by program
// identifier as a script host does, against a scripted FTP peer.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/Text.h"
#include "tests/server/DispatchCall.h"
#include "tests/server/ModuleFixture.h"
#include "tests/support/FakeFtpServer.h"

namespace {

using servertest::Describe;
using servertest::DispatchCall;
using servertest::IntValue;
using servertest::TextValue;

// Runs the module's object through GetIDsOfNames and Invoke, with some early-bound calls beside
// them for comparison. A test registers the module, creates the object by program identifier,
// looks member names up and calls by the numbers it gets. Results land in m_result, which the next
// Invoke clears, so a test must describe a result before it makes another call. Registration comes
// first, because both the class lookup and the name lookup read the registry. The tests release
// their objects themselves, since the base TearDown fails while the module is still held.
class LateBindingTest : public servertest::ModuleFixture {
 protected:
  // The module must be registered first. The checks here do not stop the test, so a failed
  // creation returns null and the callers assert on it. The caller owns the one reference
  // returned.
  IDispatch* CreateByProgId(const char16_t* progid) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progid, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Functions);
    IDispatch* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)),
              S_OK);
    return object;
  }

  HRESULT Invoke(IDispatch* object, DISPID id, DispatchCall& call, WORD flags = DISPATCH_METHOD) {
    // The result of the call before is freed here; otherwise its string would leak, and a call
    // that writes no result would seem to return the old one.
    VariantClear(&m_result);
    m_excep = EXCEPINFO{};
    return object->Invoke(id, IID_NULL, 0, flags, call.Params(), &m_result, &m_excep, &m_argErr);
  }

  // The names are taken by value because LPOLESTR points to writable characters. The pointers
  // refer into that copy and hold until the function returns.
  HRESULT IdsOf(IDispatch* object, std::vector<std::u16string> names, std::vector<DISPID>* ids) {
    std::vector<LPOLESTR> pointers;
    for (auto& n : names) pointers.push_back(n.data());
    // A filler that differs from the identifiers the tests expect, so a slot the call did not
    // write shows up in the comparison.
    ids->assign(names.size(), 777);
    return object->GetIDsOfNames(IID_NULL, pointers.data(), static_cast<UINT>(pointers.size()), 0, ids->data());
  }

  // The module registered and an object made by its program identifier.
  IDispatch* RegisteredObject() {
    EXPECT_EQ(Register(), S_OK);
    return CreateByProgId(u"VelkFTP.Functions");
  }

  // What a call without arguments (a property read) gives, described.
  std::string Get(IDispatch* object, DISPID member, WORD flags) {
    // A read that fails is recorded but does not stop the test; the text is then whatever m_result
    // holds after the failed call.
    DispatchCall call;
    EXPECT_EQ(Invoke(object, member, call, flags), S_OK);
    return Describe(m_result);
  }

  DISPID IdOf(IDispatch* object, const char16_t* name) {
    std::vector<DISPID> one;
    EXPECT_EQ(IdsOf(object, {name}, &one), S_OK);
    return one.empty() ? DISPID_UNKNOWN : one[0];
  }

  void TearDown() override {
    // Whatever the last result holds is freed before the base class unloads the module and checks
    // that nothing keeps it.
    VariantClear(&m_result);
    ModuleFixture::TearDown();
  }

  VARIANT m_result{};
  UINT m_argErr = 0;
  EXCEPINFO m_excep{};
};

// The script is the proof of the defaults: the caller gives only a host and a port, so the user
// name, the password and the binary type the peer expects must come from the declaration.
TEST_F(LateBindingTest, ALateBoundSessionReceivesTheDeclaredDefaults) {
  testsupport::FakeFtpServer server;
  server.Send("220 ready\r\n")
      .Expect("USER anonymous")
      .Send("331 send your e-mail address\r\n")
      .Expect("PASS velkftp@example.com")
      .Send("230 welcome\r\n")
      .Expect("TYPE I")
      .Send("200 Type set to I\r\n")
      .Expect("QUIT")
      .WaitForClientClose()
      .Start();

  ASSERT_EQ(Register(), S_OK);
  IDispatch* object = CreateByProgId(u"VelkFTP.Functions");
  ASSERT_NE(object, nullptr);
  IDispatch* versioned = CreateByProgId(u"VelkFTP.Functions.1");
  ASSERT_NE(versioned, nullptr);
  versioned->Release();

  std::vector<DISPID> ids;
  // Lookup ignores case. The first name is the member and the second one of its parameters, whose
  // identifier is its position counted from 0: host is 0, so port is 1.
  ASSERT_EQ(IdsOf(object, {u"connect", u"PORT"}, &ids), S_OK);
  EXPECT_EQ(ids, (std::vector<DISPID>{3, 1}));

  // Connect "127.0.0.1", port:=N: everything else is a declared default.
  DispatchCall connect;
  connect.Text("127.0.0.1").Named(ids[1], IntValue(server.port()));
  ASSERT_EQ(Invoke(object, ids[0], connect), S_OK);
  EXPECT_EQ(Describe(m_result), "I4:1");

  DispatchCall read;
  // Member 7 reads the server's latest reply, here the answer to TYPE I, without its line end.
  EXPECT_EQ(Invoke(object, 7, read, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(Describe(m_result), "BSTR:200 Type set to I");

  DispatchCall put;
  // A property put passes its new value under the reserved name DISPID_PROPERTYPUT. The call is
  // well formed, so the refusal comes from the member being read-only.
  put.Named(DISPID_PROPERTYPUT, TextValue("x"));
  EXPECT_EQ(Invoke(object, 7, put, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);

  DispatchCall closeWithArgument;
  closeWithArgument.Int(1);
  EXPECT_EQ(Invoke(object, 5, closeWithArgument), DISP_E_BADPARAMCOUNT);

  DispatchCall otherInterface;
  // The interface argument of IDispatch::Invoke is reserved and must be IID_NULL; even the
  // object's own interface is refused, and the session stays open for the Close below.
  EXPECT_EQ(object->Invoke(5, IID_IFunctions, 0, DISPATCH_METHOD, otherInterface.Params(), nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);

  DispatchCall close;
  ASSERT_EQ(IdsOf(object, {u"CLOSE"}, &ids), S_OK);
  EXPECT_EQ(Invoke(object, ids[0], close), S_OK);
  EXPECT_EQ(Describe(m_result), "EMPTY");
  // Checked while the object is still alive, so the QUIT and the closed connection come from Close
  // and not from the last Release.
  EXPECT_TRUE(server.Verify());
  object->Release();
}

TEST_F(LateBindingTest, WithoutTheRegisteredTypeLibraryOnlyEarlyBindingWorks) {
  testsupport::FakeFtpServer server;
  server.Send("220 ready\r\n")
      .Expect("USER u")
      .Send("230 in\r\n")
      .Expect("TYPE I")
      .Send("200 binary\r\n")
      .WaitForClientClose()
      .Start();

  ASSERT_EQ(Register(), S_OK);
  // Removes just the type library's entry. The class keys stay, which is why the object can still
  // be created by its program identifier below.
  ASSERT_EQ(UnRegisterTypeLib(LIBID_VELKFTPLib, 1, 2, 0, SYS_WIN32), S_OK);
  ITypeLib* library = nullptr;
  // Asking for 1.0 would also accept a later 1.x, so this failure shows that no usable version is
  // left.
  EXPECT_EQ(LoadRegTypeLib(LIBID_VELKFTPLib, 1, 0, 0, &library), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(library, nullptr);

  IDispatch* object = CreateByProgId(u"VelkFTP.Functions");
  ASSERT_NE(object, nullptr);
  std::vector<DISPID> ids;
  EXPECT_EQ(IdsOf(object, {u"Connect"}, &ids), TYPE_E_LIBNOTREGISTERED);
  // Starts as a non-null value, so the null found afterwards must have been written by the failing
  // call.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(object->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(info, nullptr);
  DispatchCall lateConnect;
  // Host, port and user are valid arguments; the type library is the one thing that keeps this
  // call from connecting.
  lateConnect.Text("127.0.0.1").Int(server.port()).Text("u");
  EXPECT_EQ(Invoke(object, 3, lateConnect), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(server.controlConnections(), 0) << "the operation must not run";

  IFunctions* early = nullptr;
  // Calls through the interface's own method table need no type description, so the same object
  // can connect here.
  ASSERT_EQ(object->QueryInterface(IID_IFunctions, reinterpret_cast<void**>(&early)), S_OK);
  EXPECT_EQ(servertest::ConnectEarly(early, server.port()), 1);
  early->Release();

  // A failed load is tried again: once registered, late binding works on
  // the same object.
  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(IdsOf(object, {u"Connect"}, &ids), S_OK);
  EXPECT_EQ(ids, std::vector<DISPID>{3});
  // This release ends the session, and the peer's script waits for that close, so Verify has to
  // come after it.
  object->Release();
  EXPECT_TRUE(server.Verify());
}

TEST_F(LateBindingTest, SettingsArePropertiesThatRefuseBadValues) {
  IDispatch* object = RegisteredObject();
  ASSERT_NE(object, nullptr);
  auto id = [&](const char16_t* name) { return IdOf(object, name); };
  // Both flags together, as a script host passes them when it cannot tell a call from a property
  // read.
  auto get = [&](DISPID member) { return Get(object, member, DISPATCH_METHOD | DISPATCH_PROPERTYGET); };
  // The object's own refusal, as the dispatcher reports it: an exception
  // that carries the object's HRESULT.
  auto put = [&](DISPID member, VARIANT value) {
    DispatchCall call;
    call.Named(DISPID_PROPERTYPUT, value);
    const HRESULT hr = Invoke(object, member, call, DISPATCH_PROPERTYPUT);
    // A refused value comes back as DISP_E_EXCEPTION with the object's own code in scode: Timeout
    // -1 yields E_INVALIDARG here. Other results pass through unchanged.
    return hr == DISP_E_EXCEPTION ? m_excep.scode : hr;
  };
  const DISPID timeout = id(u"timeout"), lastError = id(u"LastError"), logFile = id(u"LOGFILE"),
               security = id(u"Security"), trusted = id(u"TrustedCertificate");
  EXPECT_EQ((std::vector<DISPID>{timeout, lastError, logFile, security, trusted}),
            (std::vector<DISPID>{20, 21, 23, 24, 25}));

  // A new object: no limit, no log, no security, nothing to explain.
  EXPECT_EQ(get(timeout), "I4:0");
  EXPECT_EQ(get(logFile), "BSTR:");
  EXPECT_EQ(get(security), "I4:0");
  EXPECT_EQ(get(trusted), "BSTR:");
  EXPECT_EQ(get(lastError), "BSTR:");

  struct Case {
    DISPID member;
    VARIANT value;
    HRESULT hr;
    std::string after;      // the property read back
    std::string lastError;  // "" or a part LastError must hold
  };
  // The rows run in order on one object, and a refused value must leave the one before it: Timeout
  // goes to 30, refuses -1 and still reads 30, then goes to 0. The row order is therefore part of
  // the test.
  const Case cases[] = {
      {timeout, IntValue(30), S_OK, "I4:30", ""},
      {timeout, IntValue(-1), E_INVALIDARG, "I4:30", "-1 is negative"},
      {timeout, IntValue(0), S_OK, "I4:0", ""},
      {security, IntValue(2), S_OK, "I4:2", ""},
      {security, IntValue(3), E_INVALIDARG, "I4:2", "Security refused: 3"},
      {security, IntValue(-1), E_INVALIDARG, "I4:2", "Security refused: -1"},
      {security, IntValue(0), S_OK, "I4:0", ""},
      {logFile, TextValue("/tmp/session log.txt"), S_OK, "BSTR:/tmp/session log.txt", ""},
      {trusted, TextValue("ab:cd:ef"), E_INVALIDARG, "BSTR:", "TrustedCertificate refused"},
      {trusted, TextValue(std::string(64, 'a')), S_OK, "BSTR:" + std::string(64, 'a'), ""},
      {trusted, TextValue(""), S_OK, "BSTR:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.member) + " := " + Describe(c.value));
    EXPECT_EQ(put(c.member, c.value), c.hr);
    EXPECT_EQ(get(c.member), c.after);
    // LastError is read after the property itself was read back, so the explanation must survive a
    // successful read.
    if (!c.lastError.empty()) {
      const std::string why = get(lastError);
      EXPECT_NE(why.find(c.lastError), std::string::npos) << why;
    }
  }

  // The same members early-bound, through IFunctions2 from QueryInterface.
  IFunctions2* early = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IFunctions2, reinterpret_cast<void**>(&early)), S_OK);
  // The dual interface and IDispatch share one pointer, so a client can move between them without
  // a second object.
  EXPECT_EQ(static_cast<IDispatch*>(early), object);
  EXPECT_EQ(early->put_Timeout(7), S_OK);
  LONG seconds = 0;
  EXPECT_EQ(early->get_Timeout(&seconds), S_OK);
  EXPECT_EQ(seconds, 7);
  EXPECT_EQ(early->put_Timeout(-5), E_INVALIDARG);
  EXPECT_EQ(early->get_Timeout(nullptr), E_POINTER);
  EXPECT_EQ(early->CancelTransfer(), S_OK) << "with nothing in progress there is nothing to stop";
  early->Release();
  object->Release();
}

// The members IFunctions3 adds, by name and by DISPID, without a session:
// each gives its failure value and a class a script can branch on.
TEST_F(LateBindingTest, FileMembersAnswerByNameWithTheirFailureClasses) {
  IDispatch* object = RegisteredObject();
  ASSERT_NE(object, nullptr);
  auto id = [&](const char16_t* name) { return IdOf(object, name); };
  auto get = [&](DISPID member) { return Get(object, member, DISPATCH_PROPERTYGET); };
  EXPECT_EQ((std::vector<DISPID>{id(u"LastErrorCode"), id(u"replytext"), id(u"DeleteFile"), id(u"RenameFile"),
                                 id(u"MakeDirectory"), id(u"RemoveDirectory"), id(u"FileExists"), id(u"FileSize"),
                                 id(u"FileTime"), id(u"SetFileTime")}),
            (std::vector<DISPID>{40, 41, 42, 43, 44, 45, 46, 47, 48, 49}));
  const DISPID code = id(u"LastErrorCode");
  EXPECT_EQ(get(code), "I4:0");

  struct Case {
    const char16_t* member;
    // Passed as text in declaration order. Each row needs at least one, since the trace below
    // reads the first.
    std::vector<std::string> args;
    std::string result;
    std::string errorCode;
  };
  // No session: 6; an empty path is refused before anything else: 2.
  const Case cases[] = {
      {u"FileSize", {"a.bin"}, "R8:-1", "I4:6"},
      {u"FileSize", {""}, "R8:-1", "I4:2"},
      {u"FileTime", {"a.bin"}, "BSTR:", "I4:6"},
      {u"FileExists", {"a.bin"}, "I4:0", "I4:6"},
      {u"DeleteFile", {"a.bin"}, "I4:0", "I4:6"},
      {u"RenameFile", {"a", "b"}, "I4:0", "I4:6"},
      {u"RenameFile", {"a", "b\r\nDELE c"}, "I4:0", "I4:2"},
      {u"MakeDirectory", {"d"}, "I4:0", "I4:6"},
      {u"RemoveDirectory", {"d"}, "I4:0", "I4:6"},
      {u"SetFileTime", {"a", "2026-01-02T03:04:05Z"}, "I4:0", "I4:6"},
  };
  // The two rows expecting code 2 show that paths are checked before the session: an empty one,
  // and one with a line break, which on the control connection would begin a second command.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(id(c.member)) + " " + c.args[0]);
    DispatchCall call;
    for (const std::string& arg : c.args) call.Text(arg);
    // A failed operation still returns S_OK; the failure is told by the result value and by
    // LastErrorCode.
    ASSERT_EQ(Invoke(object, id(c.member), call, DISPATCH_METHOD), S_OK);
    EXPECT_EQ(Describe(m_result), c.result);
    // This read replaces m_result, so the operation's own result has to be compared first.
    EXPECT_EQ(get(code), c.errorCode);
  }
  // The optional flags by name.
  DispatchCall named;
  named.Text("d");
  // Identifier 1 is the second parameter, right after the path at 0. Without a session the result
  // is still 0; what counts is that the named argument is accepted.
  named.Named(1, IntValue(1));
  ASSERT_EQ(Invoke(object, id(u"MakeDirectory"), named, DISPATCH_METHOD), S_OK);
  EXPECT_EQ(Describe(m_result), "I4:0");

  IFunctions3* early = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IFunctions3, reinterpret_cast<void**>(&early)), S_OK);
  EXPECT_EQ(static_cast<IDispatch*>(early), object);
  double size = 0;
  // A null string counts as an empty path: the size is -1 and the code read below is 2, not the 6
  // of an absent session.
  EXPECT_EQ(early->FileSize(nullptr, &size), S_OK);
  EXPECT_EQ(size, -1);
  LONG value = -1;
  EXPECT_EQ(early->get_LastErrorCode(&value), S_OK);
  EXPECT_EQ(value, 2);
  // With nowhere to put the result the call itself fails, unlike the refused path above.
  EXPECT_EQ(early->FileSize(nullptr, nullptr), E_POINTER);
  early->Release();
  object->Release();
}

}  // namespace
