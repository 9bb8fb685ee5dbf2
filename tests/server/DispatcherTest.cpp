// The late-bound dispatcher over the contract table, driven directly: what
// each operation receives for the arguments a caller gives or leaves out,
// and the calls it refuses without running anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VelkFTP.h"
#include "contract/Contract.h"
#include "platform/objects/ObjectRuntime.h"
#include "tests/server/DispatchCall.h"
#include "tests/support/CalledByTable.h"

namespace {

using servertest::Describe;
using servertest::DispatchCall;
using servertest::IntValue;
using servertest::NullValue;
using servertest::SkipValue;
using servertest::TextValue;

// Describes a BSTR parameter in the same form as a VARIANT one, so both kinds fit in one expected
// list: f gives "BSTR:f", a null pointer gives "NULL BSTR". The variant only borrows the string
// and must not be cleared here, because the string belongs to the method's caller.
std::string Text(BSTR b) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = b;
  return Describe(v);
}

// Records what each operation receives, described as text.
class RecordingFunctions final : public testsupport::CalledByTable<IFunctions2> {
 public:
  // Name and arguments of the latest call only, since Record overwrites them. A test that makes
  // several calls must clear both in between, or a refused call would seem to have run as the one
  // before it.
  std::string member;
  std::vector<std::string> args;
  // Counts over the object's whole life, so a zero after a loop proves that none of the loop's
  // calls got through.
  int calls = 0;

  // The three BSTR parameters go through Text and the five VARIANT ones through Describe, in
  // declaration order. So args[i] is the parameter at position i, the same number that a named
  // argument uses.
  HRESULT STDMETHODCALLTYPE ExpressPutFile(BSTR a, BSTR b, BSTR c, VARIANT d, VARIANT e, VARIANT f, VARIANT g,
                                           VARIANT h, LONG* r) override {
    Record("ExpressPutFile", {Text(a), Text(b), Text(c), Describe(d), Describe(e), Describe(f), Describe(g),
                              Describe(h)});
    *r = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExpressGetFile(BSTR a, BSTR b, VARIANT c, VARIANT d, VARIANT e, VARIANT f, VARIANT g,
                                           VARIANT h, VARIANT i, LONG* r) override {
    Record("ExpressGetFile", {Text(a), Text(b), Describe(c), Describe(d), Describe(e), Describe(f), Describe(g),
                              Describe(h), Describe(i)});
    *r = 1;
    return S_OK;
  }
  // Twelve parameters, at positions 0 to 11: the tests find the port in args[1] and passive in
  // args[11], and a thirteenth argument is one too many.
  HRESULT STDMETHODCALLTYPE Connect(BSTR a, VARIANT b, VARIANT c, VARIANT d, VARIANT e, VARIANT f, VARIANT g,
                                    VARIANT h, VARIANT i, VARIANT j, VARIANT k, VARIANT l, LONG* r) override {
    Record("Connect", {Text(a), Describe(b), Describe(c), Describe(d), Describe(e), Describe(f), Describe(g),
                       Describe(h), Describe(i), Describe(j), Describe(k), Describe(l)});
    *r = 1;
    return S_OK;
  }
  // The string is allocated anew for each call and handed over through r. Once it sits in the
  // fixture's result variant, VariantClear frees it. The other methods with string results work
  // the same way.
  HRESULT STDMETHODCALLTYPE GetCurrentDirectory(BSTR* r) override {
    return Answer("GetCurrentDirectory", {}, platform::NarrowToBstr("/home"), r);
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    Record("Close", {});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR a, BSTR* r) override {
    return Answer("ExecuteCommand", {Text(a)}, platform::NarrowToBstr("200 done"), r);
  }
  // Recorded without the get_ prefix that the IFunctions2 getters have, so expected values must
  // say "ReturnMessage".
  HRESULT STDMETHODCALLTYPE get_ReturnMessage(BSTR* r) override {
    return Answer("ReturnMessage", {}, platform::NarrowToBstr("226 last"), r);
  }
  HRESULT STDMETHODCALLTYPE SetCurrentDirectory(BSTR a, LONG* r) override {
    return Answer("SetCurrentDirectory", {Text(a)}, 0, r);
  }
  HRESULT STDMETHODCALLTYPE PutFile(BSTR a, BSTR b, VARIANT c, VARIANT d, LONG* r) override {
    return Answer("PutFile", {Text(a), Text(b), Describe(c), Describe(d)}, 1, r);
  }
  HRESULT STDMETHODCALLTYPE GetFile(BSTR a, VARIANT b, VARIANT c, VARIANT d, LONG* r) override {
    return Answer("GetFile", {Text(a), Describe(b), Describe(c), Describe(d)}, 1, r);
  }

  HRESULT STDMETHODCALLTYPE get_Timeout(LONG* r) override {
    return Answer("get_Timeout", {}, 30, r);
  }
  HRESULT STDMETHODCALLTYPE put_Timeout(LONG a) override {
    // Recorded before the value is judged, so a test can tell a refusal by the object, which
    // leaves a record, from one by the dispatcher, which leaves none.
    Record("put_Timeout", {std::to_string(a)});
    return a < 0 ? E_INVALIDARG : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_LastError(BSTR* r) override {
    return Answer("get_LastError", {}, platform::NarrowToBstr("why"), r);
  }
  HRESULT STDMETHODCALLTYPE ListDirectory(VARIANT a, VARIANT b, VARIANT c, BSTR* r) override {
    return Answer("ListDirectory", {Describe(a), Describe(b), Describe(c)}, platform::NarrowToBstr("a\r\nb\r\n"), r);
  }
  HRESULT STDMETHODCALLTYPE get_LogFile(BSTR* r) override {
    return Answer("get_LogFile", {}, platform::NarrowToBstr("/tmp/log"), r);
  }
  HRESULT STDMETHODCALLTYPE put_LogFile(BSTR a) override {
    Record("put_LogFile", {Text(a)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Security(LONG* r) override {
    return Answer("get_Security", {}, 1, r);
  }
  HRESULT STDMETHODCALLTYPE put_Security(LONG a) override {
    Record("put_Security", {std::to_string(a)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TrustedCertificate(BSTR* r) override {
    return Answer("get_TrustedCertificate", {}, platform::NarrowToBstr("AB:CD"), r);
  }
  HRESULT STDMETHODCALLTYPE put_TrustedCertificate(BSTR a) override {
    Record("put_TrustedCertificate", {Text(a)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CancelTransfer() override {
    Record("CancelTransfer", {});
    return S_OK;
  }

 private:
  void Record(const char* name, std::vector<std::string> received) {
    member = name;
    args = std::move(received);
    ++calls;
  }
  // Records the call and gives value as its result.
  template <typename Value, typename Result>
  HRESULT Answer(const char* name, std::vector<std::string> received, Value value, Result* r) {
    // Value and Result are separate template types so that an int literal such as 30 can be stored
    // through a LONG pointer even where the two types differ.
    Record(name, std::move(received));
    *r = value;
    return S_OK;
  }
};

// Holds the two interface descriptions made from the contract table and the object they call.
// googletest builds a new fixture for each test, so records and counts start empty. Invoke goes
// through the description of IFunctions and Invoke2 through that of IFunctions2; both leave their
// outcome in m_result and m_argErr for the test to read.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ITypeLib* library = nullptr;
    ASSERT_EQ(platform::CreateTypeLibFromTable(&contract::VelkFtpTypeLibrary(), &library), S_OK);
    ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IFunctions, &m_info), S_OK);
    ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IFunctions2, &m_info2), S_OK);
    // Only the library's reference is given back here; those on the two descriptions are held
    // until TearDown.
    library->Release();
  }
  void TearDown() override {
    // TearDown runs even when an assertion stopped SetUp halfway, so either pointer may still be
    // null.
    if (m_info != nullptr) m_info->Release();
    if (m_info2 != nullptr) m_info2->Release();
  }

  // Through the description of IFunctions2, which takes in IFunctions'.
  HRESULT Invoke2(DISPID id, DispatchCall& call, WORD flags) {
    // Frees what the call before left, since a string in the result belongs to the fixture, and
    // resets the variant to VT_EMPTY. A refused call must leave it that way.
    VariantClear(&m_result);
    // A marker far above any argument index these calls can give: a test that still finds it knows
    // the dispatcher reported no argument.
    m_argErr = 12345;
    // Zeroed for each call, so scode reads S_OK unless this very call fills it.
    m_excep = EXCEPINFO{};
    // The instance is passed as an untyped pointer, so the cast has to pick the interface that
    // this description belongs to; no compiler check would catch a wrong one.
    return m_info2->Invoke(static_cast<IFunctions2*>(&m_object), id, flags, call.Params(), &m_result, &m_excep,
                           &m_argErr);
  }

  // Passes no EXCEPINFO, so a test that needs the error carried by DISP_E_EXCEPTION has to use
  // Invoke2.
  HRESULT Invoke(DISPID id, DispatchCall& call, WORD flags = DISPATCH_METHOD) {
    VariantClear(&m_result);
    m_argErr = 12345;
    return m_info->Invoke(static_cast<IFunctions*>(&m_object), id, flags, call.Params(), &m_result, nullptr,
                          &m_argErr);
  }

  ITypeInfo* m_info = nullptr;
  ITypeInfo* m_info2 = nullptr;
  EXCEPINFO m_excep{};
  RecordingFunctions m_object;
  // Zeroed memory is a VT_EMPTY variant, so the first VariantClear finds nothing to free.
  VARIANT m_result{};
  UINT m_argErr = 0;

  // Frees the result of the last call, which no later Invoke would clear.
  ~DispatcherTest() override { VariantClear(&m_result); }
};

// The first name is looked up as a member and gives its DISPID; the names after it are that
// member's parameters and give positions from 0. "Connect", "PORT", "logontype", "passive"
// therefore gives 3, 1, 9, 11. An unknown parameter fails the call, yet the rest still resolve:
// "Connect", "bogus", "host" gives 3, DISPID_UNKNOWN, 0. Under an unknown member, its parameter
// names are unknown too.
TEST_F(DispatcherTest, NamesResolveWithoutRegardToCaseAndParametersToTheirPositions) {
  struct Case {
    std::vector<std::u16string> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  };
  const Case cases[] = {
      {{u"Connect"}, S_OK, {3}},
      {{u"connect"}, S_OK, {3}},
      {{u"CONNECT"}, S_OK, {3}},
      {{u"returnmessage"}, S_OK, {7}},
      {{u"ExpressPutFile"}, S_OK, {1}},
      {{u"getfile"}, S_OK, {10}},
      {{u"Connect", u"PORT", u"logontype", u"passive"}, S_OK, {3, 1, 9, 11}},
      {{u"ExpressPutFile", u"remotefilename"}, S_OK, {1, 2}},
      // remotefile is GetFile's and PutFile's name, not ExpressPutFile's.
      {{u"ExpressPutFile", u"remotefile"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN}},
      {{u"Connect", u"bogus", u"host"}, DISP_E_UNKNOWNNAME, {3, DISPID_UNKNOWN, 0}},
      {{u"Disconnect", u"host"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u"Connec"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const Case& c : cases) {
    std::vector<LPOLESTR> names;
    // The lookup takes pointers to writable text, so the const case is copied first. The pointers
    // refer into storage, which must stay alive and unchanged until the call is over.
    std::vector<std::u16string> storage = c.names;
    for (auto& n : storage) names.push_back(n.data());
    // 777 is in none of the expected lists, so a slot that the lookup leaves unwritten makes the
    // comparison fail.
    std::vector<DISPID> ids(names.size(), 777);
    EXPECT_EQ(m_info->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), ids.data()), c.hr)
        << platform::WideToNarrow(c.names[0].c_str());
    EXPECT_EQ(ids, c.ids) << platform::WideToNarrow(c.names[0].c_str());
  }
}

// Gives just the required arguments and compares the whole list received. Connect needs one of
// twelve, GetFile one of four, ExpressPutFile three of eight and ExpressGetFile two of nine; the
// rest must arrive as real values of the declared type, not as empty or missing variants.
TEST_F(DispatcherTest, LeftOutArgumentsArriveAsTheDeclaredDefaults) {
  const std::string kText = "BSTR:";
  {
    DispatchCall call;
    call.Text("ftp.example.net");
    ASSERT_EQ(Invoke(3, call), S_OK);
    EXPECT_EQ(m_object.member, "Connect");
    const std::vector<std::string> expected = {
        "BSTR:ftp.example.net", "I4:21", "BSTR:anonymous", "BSTR:velkftp@example.com", "BSTR:", "BSTR:", "BSTR:",
        "BSTR:", "I4:21", "I4:0", "BSTR:binary", "I4:0"};
    EXPECT_EQ(m_object.args, expected);
    // The LONG that the method wrote through its last pointer comes back as a VT_I4 result.
    EXPECT_EQ(Describe(m_result), "I4:1");
  }
  {
    DispatchCall call;
    call.Text("data.bin");
    ASSERT_EQ(Invoke(10, call), S_OK);
    EXPECT_EQ(m_object.args, (std::vector<std::string>{"BSTR:data.bin", "BSTR:", "I4:0", "BSTR:binary"}));
  }
  {
    DispatchCall call;
    call.Text("srv").Text("local").Text("remote");
    ASSERT_EQ(Invoke(1, call), S_OK);
    EXPECT_EQ(m_object.args, (std::vector<std::string>{"BSTR:srv", "BSTR:local", "BSTR:remote", "BSTR:", "BSTR:",
                                                        "I4:21", "I4:0", "BSTR:binary"}));
  }
  {
    DispatchCall call;
    call.Text("srv").Text("remote");
    ASSERT_EQ(Invoke(2, call), S_OK);
    EXPECT_EQ(m_object.args, (std::vector<std::string>{"BSTR:srv", "BSTR:remote", "BSTR:", "BSTR:", "I4:21", "I4:0",
                                                        "BSTR:", "BSTR:binary", "I4:0"}));
  }
}

TEST_F(DispatcherTest, SkippedAndNamedArgumentsFillTheRightParameters) {
  {
    // Connect "h", , "user": the skipped port takes its default.
    DispatchCall call;
    // Skip holds place 1 with a VT_ERROR variant, which keeps "user" at position 2. Without it the
    // user name would land in the port.
    call.Text("h").Skip().Text("user");
    ASSERT_EQ(Invoke(3, call), S_OK);
    EXPECT_EQ(m_object.args[1], "I4:21");
    EXPECT_EQ(m_object.args[2], "BSTR:user");
    EXPECT_EQ(m_object.args[3], "BSTR:velkftp@example.com");
  }
  {
    // PutFile "a", "b", transfertype:="text": passive keeps its default.
    DispatchCall call;
    // The name gives position 3 directly, so position 2 is left open and gets its default. The
    // array handed over is "text", "b", "a", with one named argument.
    call.Text("a").Text("b").Named(3, TextValue("text"));
    ASSERT_EQ(Invoke(9, call), S_OK);
    EXPECT_EQ(m_object.args, (std::vector<std::string>{"BSTR:a", "BSTR:b", "I4:0", "BSTR:text"}));
  }
  {
    // Only named arguments, in any order, the required one among them.
    DispatchCall call;
    // The ids 11, 0 and 1 decide where the values go, not the order they are given in. The host at
    // 0 counts as present although nothing is positional.
    call.Named(11, IntValue(1)).Named(0, TextValue("host")).Named(1, IntValue(2121));
    ASSERT_EQ(Invoke(3, call), S_OK);
    EXPECT_EQ(m_object.args[0], "BSTR:host");
    EXPECT_EQ(m_object.args[1], "I4:2121");
    EXPECT_EQ(m_object.args[11], "I4:1");
    EXPECT_EQ(m_object.args[10], "BSTR:binary");
  }
}

TEST_F(DispatcherTest, ArgumentsAreConvertedForTextParametersAndPassedOnForVariants) {
  {
    // A number for a BSTR parameter becomes its decimal text; a 16-bit
    // integer for a VARIANT parameter arrives as it was given.
    VARIANT shortPort;
    VariantInit(&shortPort);
    shortPort.vt = VT_I2;
    shortPort.iVal = 990;
    DispatchCall call;
    // Position 0 is declared BSTR, so 42 is turned into "42". Position 1 is declared VARIANT, so
    // the VT_I2 is passed on without being widened to VT_I4.
    call.Int(42).Arg(shortPort);
    ASSERT_EQ(Invoke(3, call), S_OK);
    EXPECT_EQ(m_object.args[0], "BSTR:42");
    EXPECT_EQ(m_object.args[1], "I2:990");
  }
  {
    // References are followed, for both kinds of parameter.
    BSTR command = platform::NarrowToBstr("NOOP");
    VARIANT inner = IntValue(1);
    VARIANT byrefText;
    VariantInit(&byrefText);
    byrefText.vt = VT_BYREF | VT_BSTR;
    byrefText.pbstrVal = &command;
    VARIANT byrefVariant;
    VariantInit(&byrefVariant);
    byrefVariant.vt = VT_BYREF | VT_VARIANT;
    byrefVariant.pvarVal = &inner;
    DispatchCall call;
    // Position 0 of GetFile is a BSTR and position 2 a VARIANT, so one call covers both kinds. The
    // method must see "I4:1", the value behind the reference, since Describe would show a VT_BYREF
    // type as a bare number.
    call.Arg(byrefText).Named(2, byrefVariant);
    ASSERT_EQ(Invoke(10, call), S_OK);
    EXPECT_EQ(m_object.args[0], "BSTR:NOOP");
    EXPECT_EQ(m_object.args[2], "I4:1");
    // Clearing a VT_BYREF variant does not free what it points to, so the string is still the
    // test's own to release.
    SysFreeString(command);
  }
}

// A text result arrives as a BSTR, and Close, which has no result, leaves the variant empty.
// Methods and properties are also reached when both flags are set, as a script does when it cannot
// tell a call from a read.
TEST_F(DispatcherTest, ResultsComeBackByKind) {
  struct Case {
    DISPID id;
    WORD flags;
    std::string result;
  };
  const Case cases[] = {
      {4, DISPATCH_METHOD, "BSTR:/home"},
      {4, DISPATCH_METHOD | DISPATCH_PROPERTYGET, "BSTR:/home"},
      {5, DISPATCH_METHOD, "EMPTY"},
      {7, DISPATCH_PROPERTYGET, "BSTR:226 last"},
      {7, DISPATCH_METHOD | DISPATCH_PROPERTYGET, "BSTR:226 last"},
  };
  for (const Case& c : cases) {
    DispatchCall call;
    EXPECT_EQ(Invoke(c.id, call, c.flags), S_OK) << c.id;
    EXPECT_EQ(Describe(m_result), c.result) << c.id;
  }
  // No result variant: the result is dropped, the call still made.
  DispatchCall call;
  call.Text("x");
  // The argument index pointer is null as well, so the call must do without both outputs.
  EXPECT_EQ(m_info->Invoke(static_cast<IFunctions*>(&m_object), 6, DISPATCH_METHOD, call.Params(), nullptr, nullptr,
                           nullptr),
            S_OK);
  EXPECT_EQ(m_object.member, "ExecuteCommand");
}

// Each case must fail with its own code, leave the result empty and keep the object untouched. Too
// many arguments, or a required one that is absent, is a wrong count; a required one that is
// present but skipped is DISP_E_PARAMNOTOPTIONAL. PutFile with "a" and a named passive has two
// arguments, as many as it requires, and is still refused because the remote file is not among
// them.
TEST_F(DispatcherTest, RefusedCallsRunNothing) {
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    void (*build)(DispatchCall&);
    HRESULT hr;
    // An index into the reversed array, not a parameter position. Connect with its host skipped
    // passes 21, then the skip marker, so the host is at 1. PutFile's null remote file is at 1
    // because the order is "text", null, "a": named arguments come first, as they were added.
    UINT argErr;  // 12345: not set
  };
  const Case cases[] = {
      {"Close with one argument", 5, DISPATCH_METHOD, [](DispatchCall& c) { c.Int(1); }, DISP_E_BADPARAMCOUNT, 12345},
      {"ReturnMessage with one argument", 7, DISPATCH_PROPERTYGET, [](DispatchCall& c) { c.Int(1); },
       DISP_E_BADPARAMCOUNT, 12345},
      {"Connect with thirteen arguments", 3, DISPATCH_METHOD,
       [](DispatchCall& c) {
         c.Text("h");
         // With the host this makes thirteen arguments, one more than Connect declares.
         for (int i = 0; i < 12; ++i) c.Int(0);
       },
       DISP_E_BADPARAMCOUNT, 12345},
      {"Connect without its host", 3, DISPATCH_METHOD, [](DispatchCall&) {}, DISP_E_BADPARAMCOUNT, 12345},
      {"PutFile with only a named optional", 9, DISPATCH_METHOD,
       [](DispatchCall& c) { c.Text("a").Named(2, IntValue(1)); }, DISP_E_BADPARAMCOUNT, 12345},
      {"Connect with its host skipped", 3, DISPATCH_METHOD, [](DispatchCall& c) { c.Skip().Int(21); },
       DISP_E_PARAMNOTOPTIONAL, 1},
      {"ExecuteCommand with a null", 6, DISPATCH_METHOD, [](DispatchCall& c) { c.Arg(NullValue()); },
       DISP_E_TYPEMISMATCH, 0},
      {"PutFile with a null local file", 9, DISPATCH_METHOD,
       [](DispatchCall& c) { c.Arg(NullValue()).Text("b"); }, DISP_E_TYPEMISMATCH, 1},
      {"PutFile with a null named remote file", 9, DISPATCH_METHOD,
       [](DispatchCall& c) { c.Text("a").Named(3, TextValue("text")).Named(1, NullValue()); },
       DISP_E_TYPEMISMATCH, 1},
      {"a named argument past the last parameter", 10, DISPATCH_METHOD,
       [](DispatchCall& c) { c.Text("f").Named(4, IntValue(1)); }, DISP_E_PARAMNOTFOUND, 0},
      {"a parameter given twice", 10, DISPATCH_METHOD,
       [](DispatchCall& c) { c.Text("f").Named(0, TextValue("g")); }, DISP_E_PARAMNOTFOUND, 0},
      {"a property put of ReturnMessage", 7, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, TextValue("x")); }, DISP_E_MEMBERNOTFOUND, 12345},
      {"ReturnMessage called as a method only", 7, DISPATCH_METHOD, [](DispatchCall&) {}, DISP_E_MEMBERNOTFOUND,
       12345},
      {"Close read as a property only", 5, DISPATCH_PROPERTYGET, [](DispatchCall&) {}, DISP_E_MEMBERNOTFOUND, 12345},
      {"an unknown DISPID", 11, DISPATCH_METHOD, [](DispatchCall&) {}, DISP_E_MEMBERNOTFOUND, 12345},
      {"DISPID 0", 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, [](DispatchCall&) {}, DISP_E_MEMBERNOTFOUND, 12345},
  };
  for (const Case& c : cases) {
    DispatchCall call;
    c.build(call);
    EXPECT_EQ(Invoke(c.id, call, c.flags), c.hr) << c.what;
    EXPECT_EQ(m_argErr, c.argErr) << c.what;
    EXPECT_EQ(m_result.vt, VT_EMPTY) << c.what;
  }
  // Checked once after the loop, as the count runs on over all cases; member names the culprit if
  // it is not zero.
  EXPECT_EQ(m_object.calls, 0) << "last call: " << m_object.member;
}

// Runs base members and new ones through one description. A property put carries its value as the
// single argument named DISPID_PROPERTYPUT. The value is converted to the put's declared type, so
// the text "12" reaches Timeout as 12 and the number 7 reaches LogFile as "7", while "soon" is a
// type mismatch.
TEST_F(DispatcherTest, TheDerivedDescriptionServesBothInterfacesAndPropertyPuts) {
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    void (*build)(DispatchCall&);
    HRESULT hr;
    std::string member;  // "" when nothing may run
    std::vector<std::string> args;
    std::string result;
  };
  // Three puts of Timeout differ only in their arguments: no value or two values give
  // DISP_E_BADPARAMCOUNT, while one value without the special name has the right count and gives
  // DISP_E_PARAMNOTFOUND. LastError has no put and CancelTransfer is a method, so putting to
  // either gives DISP_E_MEMBERNOTFOUND.
  const Case cases[] = {
      {"a base member with its defaults", 10, DISPATCH_METHOD, [](DispatchCall& c) { c.Text("f"); }, S_OK, "GetFile",
       {"BSTR:f", "BSTR:", "I4:0", "BSTR:binary"}, "I4:1"},
      {"a base property", 7, DISPATCH_METHOD | DISPATCH_PROPERTYGET, [](DispatchCall&) {}, S_OK, "ReturnMessage", {},
       "BSTR:226 last"},
      {"Timeout read as a script reads it", 20, DISPATCH_METHOD | DISPATCH_PROPERTYGET, [](DispatchCall&) {}, S_OK,
       "get_Timeout", {}, "I4:30"},
      {"Timeout put from a 16-bit literal", 20, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) {
         VARIANT v;
         VariantInit(&v);
         // A VT_I2 for a LONG parameter is widened, unlike one for a VARIANT parameter, which
         // keeps its type.
         v.vt = VT_I2;
         v.iVal = 45;
         c.Named(DISPID_PROPERTYPUT, v);
       },
       S_OK, "put_Timeout", {"45"}, "EMPTY"},
      {"Timeout put from digits", 20, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, TextValue("12")); }, S_OK, "put_Timeout", {"12"}, "EMPTY"},
      // The member's own failure comes back as an exception that carries it.
      {"the object's refusal comes back", 20, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, IntValue(-1)); }, DISP_E_EXCEPTION, "put_Timeout", {"-1"},
       "EMPTY"},
      {"LogFile put converts to text", 23, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, IntValue(7)); }, S_OK, "put_LogFile", {"BSTR:7"}, "EMPTY"},
      {"Security put", 24, DISPATCH_PROPERTYPUT, [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, IntValue(2)); },
       S_OK, "put_Security", {"2"}, "EMPTY"},
      {"TrustedCertificate read", 25, DISPATCH_PROPERTYGET, [](DispatchCall&) {}, S_OK, "get_TrustedCertificate", {},
       "BSTR:AB:CD"},
      {"LastError read", 21, DISPATCH_PROPERTYGET, [](DispatchCall&) {}, S_OK, "get_LastError", {}, "BSTR:why"},
      {"ListDirectory with its defaults", 22, DISPATCH_METHOD, [](DispatchCall&) {}, S_OK, "ListDirectory",
       {"BSTR:", "I4:0", "I4:0"}, "BSTR:a\r\nb\r\n"},
      {"ListDirectory with details named", 22, DISPATCH_METHOD,
       [](DispatchCall& c) { c.Text("/pub").Named(2, IntValue(1)); }, S_OK, "ListDirectory",
       {"BSTR:/pub", "I4:0", "I4:1"}, "BSTR:a\r\nb\r\n"},
      {"CancelTransfer", 26, DISPATCH_METHOD, [](DispatchCall&) {}, S_OK, "CancelTransfer", {}, "EMPTY"},
      {"a put without the named value", 20, DISPATCH_PROPERTYPUT, [](DispatchCall& c) { c.Int(5); },
       DISP_E_PARAMNOTFOUND, "", {}, "EMPTY"},
      {"a put without any value", 20, DISPATCH_PROPERTYPUT, [](DispatchCall&) {}, DISP_E_BADPARAMCOUNT, "", {},
       "EMPTY"},
      {"a put with two values", 20, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Int(1).Named(DISPID_PROPERTYPUT, IntValue(5)); }, DISP_E_BADPARAMCOUNT, "", {},
       "EMPTY"},
      {"a put of text that is no number", 20, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, TextValue("soon")); }, DISP_E_TYPEMISMATCH, "", {},
       "EMPTY"},
      {"a put of a read-only property", 21, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, TextValue("x")); }, DISP_E_MEMBERNOTFOUND, "", {}, "EMPTY"},
      {"a put of a method", 26, DISPATCH_PROPERTYPUT,
       [](DispatchCall& c) { c.Named(DISPID_PROPERTYPUT, IntValue(1)); }, DISP_E_MEMBERNOTFOUND, "", {}, "EMPTY"},
      {"a property called as a method only", 20, DISPATCH_METHOD, [](DispatchCall&) {}, DISP_E_MEMBERNOTFOUND, "",
       {}, "EMPTY"},
  };
  for (const Case& c : cases) {
    // Emptied before each case, because a refused call records nothing and would otherwise be
    // compared with the record of the case before.
    m_object.member.clear();
    m_object.args.clear();
    DispatchCall call;
    c.build(call);
    EXPECT_EQ(Invoke2(c.id, call, c.flags), c.hr) << c.what;
    EXPECT_EQ(m_object.member, c.member) << c.what;
    EXPECT_EQ(m_object.args, c.args) << c.what;
    EXPECT_EQ(Describe(m_result), c.result) << c.what;
    // For the refused Timeout of -1 the return value is only DISP_E_EXCEPTION; the object's own
    // E_INVALIDARG travels in scode. In the other cases scode must keep the zero set by Invoke2,
    // even when the dispatcher itself refuses.
    EXPECT_EQ(m_excep.scode, c.hr == DISP_E_EXCEPTION ? E_INVALIDARG : S_OK) << c.what;
  }
}

TEST_F(DispatcherTest, IFunctionsDescriptionKnowsNothingNew) {
  // A caller holding IFunctions' own description sees the ten members only.
  for (DISPID id = 20; id <= 26; ++id) {
    DispatchCall call;
    // Both flags are set so that a method or a readable property would match if it were known; the
    // refusal can then only come from the DISPID.
    EXPECT_EQ(Invoke(id, call, DISPATCH_METHOD | DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND) << id;
  }
  EXPECT_EQ(m_object.calls, 0);
  struct Case {
    std::vector<std::u16string> names;
    // Chosen per case, so the same name can be tried on both sides: Timeout is unknown to m_info
    // and gives 20 from m_info2.
    ITypeInfo* info;
    HRESULT hr;
    std::vector<DISPID> ids;
  };
  // Parameter names resolve for new members as for inherited ones: "details" and "path" of
  // ListDirectory give 2 and 0 in the order asked, and "fwport" of Connect gives 8 through the
  // derived description.
  const Case cases[] = {
      {{u"Timeout"}, m_info, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"timeout"}, m_info2, S_OK, {20}},
      {{u"LogFile", u"PATH"}, m_info2, S_OK, {23, 0}},
      {{u"ListDirectory", u"details", u"path"}, m_info2, S_OK, {22, 2, 0}},
      {{u"connect", u"fwport"}, m_info2, S_OK, {3, 8}},
      {{u"CancelTransfer"}, m_info2, S_OK, {26}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> storage = c.names;
    std::vector<LPOLESTR> names;
    for (auto& n : storage) names.push_back(n.data());
    std::vector<DISPID> ids(names.size(), 777);
    EXPECT_EQ(c.info->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), ids.data()), c.hr)
        << platform::WideToNarrow(c.names[0].c_str());
    EXPECT_EQ(ids, c.ids) << platform::WideToNarrow(c.names[0].c_str());
  }
}

}  // namespace
