// Late binding through the module's IDispatch, created by program
// identifier as a script host does, against a scripted FTP peer.
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"
#include "tests/server/DispatchCall.h"
#include "tests/server/ModuleFixture.h"
#include "tests/support/FakeFtpServer.h"

namespace {

using servertest::Describe;
using servertest::DispatchCall;
using servertest::IntValue;
using servertest::TextValue;

class LateBindingTest : public servertest::ModuleFixture {
 protected:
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
    VariantClear(&m_result);
    return object->Invoke(id, IID_NULL, 0, flags, call.Params(), &m_result, nullptr, &m_argErr);
  }

  HRESULT IdsOf(IDispatch* object, std::vector<std::u16string> names, std::vector<DISPID>* ids) {
    std::vector<LPOLESTR> pointers;
    for (auto& n : names) pointers.push_back(n.data());
    ids->assign(names.size(), 777);
    return object->GetIDsOfNames(IID_NULL, pointers.data(), static_cast<UINT>(pointers.size()), 0, ids->data());
  }

  void TearDown() override {
    VariantClear(&m_result);
    ModuleFixture::TearDown();
  }

  VARIANT m_result{};
  UINT m_argErr = 0;
};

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
  ASSERT_EQ(IdsOf(object, {u"connect", u"PORT"}, &ids), S_OK);
  EXPECT_EQ(ids, (std::vector<DISPID>{3, 1}));

  // Connect "127.0.0.1", port:=N: everything else is a declared default.
  DispatchCall connect;
  connect.Text("127.0.0.1").Named(ids[1], IntValue(server.port()));
  ASSERT_EQ(Invoke(object, ids[0], connect), S_OK);
  EXPECT_EQ(Describe(m_result), "I4:1");

  DispatchCall read;
  EXPECT_EQ(Invoke(object, 7, read, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(Describe(m_result), "BSTR:200 Type set to I");

  DispatchCall put;
  put.Named(DISPID_PROPERTYPUT, TextValue("x"));
  EXPECT_EQ(Invoke(object, 7, put, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);

  DispatchCall closeWithArgument;
  closeWithArgument.Int(1);
  EXPECT_EQ(Invoke(object, 5, closeWithArgument), DISP_E_BADPARAMCOUNT);

  DispatchCall otherInterface;
  EXPECT_EQ(object->Invoke(5, IID_IFunctions, 0, DISPATCH_METHOD, otherInterface.Params(), nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);

  DispatchCall close;
  ASSERT_EQ(IdsOf(object, {u"CLOSE"}, &ids), S_OK);
  EXPECT_EQ(Invoke(object, ids[0], close), S_OK);
  EXPECT_EQ(Describe(m_result), "EMPTY");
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
  ASSERT_EQ(UnRegisterTypeLib(LIBID_VELKFTPLib, 1, 0, 0, SYS_WIN32), S_OK);
  ITypeLib* library = nullptr;
  EXPECT_EQ(LoadRegTypeLib(LIBID_VELKFTPLib, 1, 0, 0, &library), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(library, nullptr);

  IDispatch* object = CreateByProgId(u"VelkFTP.Functions");
  ASSERT_NE(object, nullptr);
  std::vector<DISPID> ids;
  EXPECT_EQ(IdsOf(object, {u"Connect"}, &ids), TYPE_E_LIBNOTREGISTERED);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(object->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(info, nullptr);
  DispatchCall lateConnect;
  lateConnect.Text("127.0.0.1").Int(server.port()).Text("u");
  EXPECT_EQ(Invoke(object, 3, lateConnect), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(server.controlConnections(), 0) << "the operation must not run";

  IFunctions* early = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IFunctions, reinterpret_cast<void**>(&early)), S_OK);
  BSTR host = platform::NarrowToBstr("127.0.0.1");
  VARIANT args[] = {IntValue(server.port()), TextValue("u"), TextValue("p"), TextValue(""), TextValue(""),
                    TextValue(""), TextValue(""), IntValue(21), IntValue(0), TextValue("binary"), IntValue(0)};
  LONG result = -1;
  EXPECT_EQ(early->Connect(host, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8],
                           args[9], args[10], &result),
            S_OK);
  EXPECT_EQ(result, 1);
  SysFreeString(host);
  for (VARIANT& v : args) VariantClear(&v);
  early->Release();

  // A failed load is tried again: once registered, late binding works on
  // the same object.
  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(IdsOf(object, {u"Connect"}, &ids), S_OK);
  EXPECT_EQ(ids, std::vector<DISPID>{3});
  object->Release();
  EXPECT_TRUE(server.Verify());
}

}  // namespace
