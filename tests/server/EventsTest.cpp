// The object's events as a client of the module sees them: the connection
// point found through IConnectionPointContainer, the event interface
// through IProvideClassInfo2, and C++ sinks hearing TransferProgress from
// real servers; a sink that cancels half way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/Text.h"
#include "tests/server/ModuleFixture.h"
#include "tests/support/RealServers.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using transfertest::ReadFile;
using transfertest::RandomBytes;
using transfertest::ScratchDir;
using transfertest::WriteFile;

// One TransferProgress call as the sink heard it, in bytes. A total of -1 is what the tests expect
// when the server announces no size.
struct Event {
  std::string file;
  double done;
  double total;
};

// One FileDone call. The thread is noted inside Invoke, so a test can tell later which thread the
// sink was called on.
struct FileEvent {
  std::string file, result, reason;
  double bytes;
  std::thread::id thread;
};

// A sink as a script host makes one: IDispatch only, TransferProgress by
// its DISPID (and FileDone when it knows it). react runs inside the event;
// answer is what Invoke returns.
class Sink final : public IDispatch {
 public:
  // An event is appended before react runs, so a handler that looks here already finds its own
  // event: at the first one the size is 1.
  std::vector<Event> events;
  // While this is false a call with DISPID 2 is answered with DISP_E_MEMBERNOTFOUND and counted in
  // badCalls, as from a sink written without FileDone.
  bool knowsFileDone = false;
  std::vector<FileEvent> files;
  std::function<void(const Event&)> react;
  // Returned for TransferProgress only; an accepted FileDone gets S_OK whatever stands here.
  HRESULT answer = S_OK;
  // Counts the calls whose DISPID, flags, argument count or argument types fit neither event.
  // Invoke runs inside the object's call, so the count is kept for the test to check afterwards.
  int badCalls = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Even the event interface's own identifier is refused, so Advise has to make do with plain
    // IDispatch.
    if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  // The count starts at 0 and not at 1, because the stack variable itself holds no reference. One
  // Advise brings it to 1, and letting go brings it back to 0.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  // Lives on the test's stack: the count only shows who still holds it.
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    // Arguments arrive in reverse order.
    if (knowsFileDone && id == 2 && flags == DISPATCH_METHOD && p != nullptr && p->cArgs == 4 &&
        p->cNamedArgs == 0 && p->rgvarg[3].vt == VT_BSTR && p->rgvarg[2].vt == VT_BSTR &&
        p->rgvarg[1].vt == VT_BSTR && p->rgvarg[0].vt == VT_R8) {
      // With four arguments reversed, index 3 is the first parameter: file, result, reason and
      // bytes sit at 3, 2, 1 and 0.
      files.push_back({platform::WideToNarrow(p->rgvarg[3].bstrVal), platform::WideToNarrow(p->rgvarg[2].bstrVal),
                       platform::WideToNarrow(p->rgvarg[1].bstrVal), p->rgvarg[0].dblVal,
                       std::this_thread::get_id()});
      return S_OK;
    }
    // The shape is checked strictly before any union member is read: file at index 2, done at 1,
    // total at 0, and no named arguments.
    if (id != 1 || flags != DISPATCH_METHOD || p == nullptr || p->cArgs != 3 || p->cNamedArgs != 0 ||
        p->rgvarg[2].vt != VT_BSTR || p->rgvarg[1].vt != VT_R8 || p->rgvarg[0].vt != VT_R8) {
      ++badCalls;
      return DISP_E_MEMBERNOTFOUND;
    }
    events.push_back({platform::WideToNarrow(p->rgvarg[2].bstrVal), p->rgvarg[1].dblVal, p->rgvarg[0].dblVal});
    // The handler runs before Invoke returns, so whatever it calls on the object arrives while the
    // object is still delivering this event.
    if (react) react(events.back());
    return answer;
  }
  ULONG refs() const { return m_refs; }

 private:
  std::atomic<ULONG> m_refs{0};
};

// The caller owns the reference returned. A refusal is recorded as a non-fatal failure, so callers
// that go on to use the pointer assert that it is not null.
template <class I>
I* Ask(IUnknown* object, REFIID iid) {
  I* answer = nullptr;
  EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(&answer)), S_OK);
  return answer;
}

// COM requires a query for IUnknown to give the same pointer for one object, so two results can be
// compared to tell whether two interfaces belong together. The reference is given back at once:
// the result is for comparing only, and p must be held by the caller.
IUnknown* Identity(IUnknown* p) {
  IUnknown* unknown = Ask<IUnknown>(p, IID_IUnknown);
  unknown->Release();
  return unknown;
}

VARIANT Int(LONG n) { return servertest::IntValue(n); }

// Holds the BSTRs of one call.
struct Text {
  BSTR b;
  explicit Text(const std::string& s) : b(platform::NarrowToBstr(s)) {}
  ~Text() { SysFreeString(b); }
  // The VARIANT borrows the string and the destructor frees it. It must not be passed to
  // VariantClear, and the Text has to outlive the call that uses it.
  VARIANT Var() const {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = b;
    return v;
  }
};

class EventsTest : public servertest::ModuleFixture {
 protected:
  // A new object and its one connection point.
  void SetUp() override {
    // The base fixture comes first here and last in TearDown, so the object lives entirely within
    // the module's setup.
    ModuleFixture::SetUp();
    m_object = NewObject();
    ASSERT_NE(m_object, nullptr);
    m_object2 = Ask<IFunctions2>(m_object, IID_IFunctions2);
    IConnectionPointContainer* container = Ask<IConnectionPointContainer>(m_object, IID_IConnectionPointContainer);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IFunctionsEvents, &m_point), S_OK);
    container->Release();
  }
  void TearDown() override {
    // The checks are needed because TearDown also runs when SetUp stopped at a failed assertion,
    // and because a test may release these pointers itself and set them to null.
    if (m_point) m_point->Release();
    if (m_object2) m_object2->Release();
    if (m_object) m_object->Release();
    ModuleFixture::TearDown();
  }

 public:
  // Public, like the helpers after it, because HearTransfers is a free function and calls them
  // from outside the fixture. A failed assertion in here leaves only LogOn; the calling test
  // carries on.
  template <class Server>
  void LogOn(Server& server) {
    Text host(server.host()), user(server.user()), pass(server.password()), empty(""), binary("binary");
    LONG result = 0;
    // Two answers are checked: the HRESULT says the call itself went through, and result says
    // whether the logon succeeded, with 1 for yes.
    ASSERT_EQ(m_object->Connect(host.b, Int(server.port()), user.Var(), pass.Var(), empty.Var(), empty.Var(),
                                empty.Var(), empty.Var(), Int(21), Int(0), binary.Var(), Int(1), &result),
              S_OK);
    ASSERT_EQ(result, 1) << server.log();
  }
  LONG Get(const std::string& remote, const std::string& local) {
    Text r(remote), l(local), binary("binary");
    // Neither 0 nor 1, so a call that returns S_OK without setting its result cannot pass for a
    // success or a failure.
    LONG result = -7;
    EXPECT_EQ(m_object->GetFile(r.b, l.Var(), Int(1), binary.Var(), &result), S_OK);
    return result;
  }
  LONG Put(const std::string& local, const std::string& remote) {
    Text l(local), r(remote), binary("binary");
    LONG result = -7;
    EXPECT_EQ(m_object->PutFile(l.b, r.b, Int(1), binary.Var(), &result), S_OK);
    return result;
  }
  // A refused command still returns S_OK; the refusal shows as an empty reply, with the reason in
  // LastError.
  std::string Command(const std::string& line) {
    Text c(line);
    BSTR reply = nullptr;
    EXPECT_EQ(m_object->ExecuteCommand(c.b, &reply), S_OK);
    std::string text = platform::WideToNarrow(reply);
    SysFreeString(reply);
    return text;
  }
  std::string LastError() {
    BSTR text = nullptr;
    EXPECT_EQ(m_object2->get_LastError(&text), S_OK);
    std::string s = platform::WideToNarrow(text);
    SysFreeString(text);
    return s;
  }


 protected:
  IFunctions* m_object = nullptr;
  IFunctions2* m_object2 = nullptr;
  IConnectionPoint* m_point = nullptr;
};

// The size is what was really moved, while total is what the sink should have been told. They
// differ when the server announces no size.
void ExpectWellFormed(const std::vector<Event>& events, const std::string& file, double size, double total) {
  transfertest::ExpectWellFormedRun(events, file, size, total);
}

TEST_F(EventsTest, OnePointFoundEveryWayWithTheObjectsIdentity) {
  IConnectionPointContainer* container = Ask<IConnectionPointContainer>(m_object, IID_IConnectionPointContainer);
  IProvideClassInfo2* info2 = Ask<IProvideClassInfo2>(m_object, IID_IProvideClassInfo2);
  IProvideClassInfo* info = Ask<IProvideClassInfo>(m_object, IID_IProvideClassInfo);
  ASSERT_TRUE(container && info2 && info);
  EXPECT_EQ(Identity(container), Identity(m_object));
  EXPECT_EQ(Identity(info2), Identity(m_object));
  // IProvideClassInfo2 extends IProvideClassInfo, so one pointer is expected to serve both.
  EXPECT_EQ(static_cast<void*>(info), static_cast<void*>(info2));

  // The point: its own identity, the event interface, the container.
  IConnectionPoint* again = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(DIID__IFunctionsEvents, &again), S_OK);
  // The very same pointer is expected, so each lookup must hand out the one point and not a fresh
  // object.
  EXPECT_EQ(again, m_point);
  if (again) again->Release();
  for (const IID* other : {&IID_IDispatch, &IID_IFunctions2}) {
    // Starts as a non-null pointer that is never followed, so the check for null shows that a
    // failed lookup clears its output.
    IConnectionPoint* none = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(container->FindConnectionPoint(*other, &none), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);
  }
  // The point is an object of its own: a query for IUnknown on it must not lead to the object that
  // contains it.
  EXPECT_NE(Identity(m_point), Identity(m_object));
  IID iid{};
  EXPECT_EQ(m_point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__IFunctionsEvents);
  IConnectionPointContainer* back = nullptr;
  EXPECT_EQ(m_point->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back, container);
  if (back) back->Release();

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* listed[2] = {nullptr, nullptr};
  ULONG fetched = 0;
  // Two are asked for and one exists, so the answer is S_FALSE with one fetched. This also proves
  // that there is no second point.
  EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], m_point);
  // Next hands over a reference with each entry, separate from the one m_point holds.
  if (listed[0]) listed[0]->Release();
  points->Release();

  // The event interface's identifier, and the class's description naming it.
  GUID source{};
  EXPECT_EQ(info2->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, DIID__IFunctionsEvents);
  EXPECT_EQ(info2->GetGUID(0, &source), E_INVALIDARG);
  ITypeInfo* described = reinterpret_cast<ITypeInfo*>(1);
  // The description comes from the registered type library, so before Register the call must fail
  // and clear its output. The same call succeeds a few lines on, once Register has run.
  EXPECT_EQ(info->GetClassInfo(&described), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(described, nullptr);
  ASSERT_EQ(Register(), S_OK);
  ASSERT_EQ(info->GetClassInfo(&described), S_OK);
  // The class's own description: no members to call by name.
  std::u16string name = u"TransferProgress";
  // GetIDsOfNames takes non-const strings, hence the writable copy of the name.
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  EXPECT_EQ(described->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
  described->Release();
  // What it says about the class is the contract table's word, held to the
  // interface definition elsewhere; the Windows build walks the real one.
  EXPECT_EQ(Unregister(), S_OK);

  info->Release();
  info2->Release();
  container->Release();
}

TEST_F(EventsTest, AdviseAndUnadviseKeepTheirBargains) {
  Sink a, b;
  DWORD first = 0, second = 0;
  ASSERT_EQ(m_point->Advise(&a, &first), S_OK);
  ASSERT_EQ(m_point->Advise(&b, &second), S_OK);
  // Zero is left to mean no connection: a failed Advise further down sets its cookie to 0.
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(a.refs(), 1u);

  IEnumConnections* connections = nullptr;
  ASSERT_EQ(m_point->EnumConnections(&connections), S_OK);
  CONNECTDATA data[3] = {};
  ULONG fetched = 0;
  // Room for three with two sinks advised gives S_FALSE and two entries, expected in the order
  // they were advised.
  EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, first);
  EXPECT_EQ(Identity(data[0].pUnk), static_cast<IUnknown*>(&a));
  EXPECT_EQ(data[1].dwCookie, second);
  // Each entry carries its own reference; without this the counts checked below would never come
  // down to 0.
  for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
  connections->Release();

  // Something that is no dispatch object cannot be a sink.
  DWORD cookie = 9;
  // The connection point itself serves as the object without IDispatch. The cookie starts at 9 so
  // that the reset to 0 can be seen.
  EXPECT_EQ(m_point->Advise(m_point, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  // A number that matches neither cookie: with 1 and 2, for example, it would be 10.
  EXPECT_EQ(m_point->Unadvise(first + second + 7), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(m_point->Unadvise(first), S_OK);
  EXPECT_EQ(m_point->Unadvise(first), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(a.refs(), 0u);
  // An object released with a sink still advised lets go of it.
  m_point->Release();
  // Cleared so that TearDown does not release it a second time; the same goes for the two pointers
  // below.
  m_point = nullptr;
  m_object2->Release();
  m_object2 = nullptr;
  m_object->Release();
  m_object = nullptr;
  // Sink b was never unadvised, so only the end of the object can have dropped its reference.
  EXPECT_EQ(b.refs(), 0u);
}

// Both directions on a logged-on object; a second sink hears the same, a failing
// one changes nothing, one unadvised hears nothing more.
void HearTransfers(EventsTest& test, IConnectionPoint* point, double announced(double size)) {
  Sink heard, failing, leaving;
  // This sink records every event and then reports failure, so its event count can be compared
  // with that of the healthy sink.
  failing.answer = E_FAIL;
  DWORD cookies[3] = {};
  ASSERT_EQ(point->Advise(&heard, &cookies[0]), S_OK);
  ASSERT_EQ(point->Advise(&failing, &cookies[1]), S_OK);
  ASSERT_EQ(point->Advise(&leaving, &cookies[2]), S_OK);
  // The sink unadvises itself from inside its first event, while the object is still delivering to
  // its sinks. Exactly one event is expected over both transfers, and the other sinks must miss
  // nothing.
  leaving.react = [&](const Event&) {
    if (leaving.events.size() == 1) point->Unadvise(cookies[2]);
  };
  ScratchDir dir;
  // 3145728 + 77 = 3145805 bytes, so the transfer cannot end on a round block and the last piece
  // is a partial one.
  const double size = (3 << 20) + 77;
  WriteFile(dir.path() / "up.bin", RandomBytes(static_cast<size_t>(size), 11));
  EXPECT_EQ(test.Put(dir / "up.bin", "remote.bin"), 1);
  ExpectWellFormed(heard.events, "remote.bin", size, size);
  // Both transfers land in the same vector, so this marks where the upload's events end and the
  // download's begin.
  const size_t uploadEvents = heard.events.size();
  EXPECT_EQ(test.Get("remote.bin", dir / "down.bin"), 1);
  EXPECT_EQ(ReadFile(dir.path() / "down.bin"), ReadFile(dir.path() / "up.bin"));
  // Only the download depends on what the server announces; for the upload the total is the local
  // file's size.
  ExpectWellFormed(std::vector<Event>(heard.events.begin() + static_cast<long>(uploadEvents), heard.events.end()),
                   "remote.bin", size, announced(size));
  EXPECT_EQ(failing.events.size(), heard.events.size());
  EXPECT_EQ(leaving.events.size(), 1u);
  EXPECT_EQ(heard.badCalls + failing.badCalls + leaving.badCalls, 0);
  // The sinks are local variables, so they must be unadvised before this function returns. The
  // third has already left by itself.
  point->Unadvise(cookies[0]);
  point->Unadvise(cookies[1]);
}

TEST_F(EventsTest, SinksHearProftpdTransfersWithTheAnnouncedSize) {
  // Unavailable gives the reason why the server cannot run here, or an empty string when it can;
  // the reason becomes the skip message.
  if (auto why = testsupport::Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Proftpd server;
  LogOn(server);
  HearTransfers(*this, m_point, [](double size) { return size; });
}

TEST_F(EventsTest, SinksHearPyftpdlibTransfersWithoutASize) {
  if (auto why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PyFtpd server;
  LogOn(server);
  HearTransfers(*this, m_point, [](double) { return -1.0; });
}

// The one-shot operations: their own connection, the same events.
TEST_F(EventsTest, SinksHearTheOneShotTransfers) {
  if (auto why = testsupport::Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Proftpd server;
  ScratchDir dir;
  const double size = (2 << 20) + 5;
  WriteFile(dir.path() / "up.bin", RandomBytes(static_cast<size_t>(size), 4));
  Sink sink;
  DWORD cookie = 0;
  // There is no LogOn in this test: the one-shot calls take host, port and credentials themselves,
  // yet report to the sinks of the same object.
  ASSERT_EQ(m_point->Advise(&sink, &cookie), S_OK);
  Text host(server.host()), user(server.user()), pass(server.password()), up(dir / "up.bin"), name("one.bin"),
      down(dir / "down.bin"), binary("binary");
  LONG result = -7;
  ASSERT_EQ(m_object->ExpressPutFile(host.b, up.b, name.b, user.Var(), pass.Var(), Int(server.port()), Int(1),
                                     binary.Var(), &result),
            S_OK);
  EXPECT_EQ(result, 1) << LastError();
  ExpectWellFormed(sink.events, "one.bin", size, size);
  // Emptied so that the download is judged as a run of its own, starting from its first event.
  sink.events.clear();
  // Reset, or the 1 left by the upload would hide a download that never set its result.
  result = -7;
  ASSERT_EQ(m_object->ExpressGetFile(host.b, name.b, user.Var(), pass.Var(), Int(server.port()), Int(1), down.Var(),
                                     binary.Var(), Int(0), &result),
            S_OK);
  EXPECT_EQ(result, 1) << LastError();
  ExpectWellFormed(sink.events, "one.bin", size, size);
  EXPECT_EQ(ReadFile(dir.path() / "down.bin"), ReadFile(dir.path() / "up.bin"));
  EXPECT_EQ(m_point->Unadvise(cookie), S_OK);
}

TEST_F(EventsTest, ASinkCancelsHalfWay) {
  if (auto why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PyFtpdOptions options;
  // At 4 MiB a second the 3 MiB file takes about three quarters of a second, which leaves the
  // cancel time to act before the last byte is in.
  options.throttleBytesPerSecond = 4 << 20;
  testsupport::PyFtpd server(options);
  const double size = 3 << 20;
  WriteFile(server.root() / "big.bin", RandomBytes(static_cast<size_t>(size), 2));
  LogOn(server);
  ScratchDir dir;
  // The download's target already exists, which lets the test show that a cancelled transfer
  // leaves the old contents in place.
  WriteFile(dir.path() / "mine", "keep me");

  Sink sink;
  sink.react = [&](const Event& e) {
    // Half is 1572864 bytes. The condition stays true for any later event, so CancelTransfer may
    // be called more than once and must answer S_OK each time.
    if (e.done >= size / 2) {
      EXPECT_EQ(m_object2->CancelTransfer(), S_OK);
    }
  };
  DWORD cookie = 0;
  ASSERT_EQ(m_point->Advise(&sink, &cookie), S_OK);
  EXPECT_EQ(Get("big.bin", dir / "mine"), 0);
  EXPECT_EQ(LastError(), "cancelled");
  ASSERT_FALSE(sink.events.empty());
  // Had the last event reached the full size, the cancel would have come too late to prove
  // anything.
  EXPECT_LT(sink.events.back().done, size);
  EXPECT_EQ(ReadFile(dir.path() / "mine"), "keep me");
  // The old file must be the only name in the directory, so no partial download may be left beside
  // it.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"mine"});
  // The control connection has to survive the cancel: the next command must get its own reply and
  // not a late one from the broken transfer.
  EXPECT_EQ(Command("NOOP").substr(0, 4), "200 ") << server.log();
  EXPECT_EQ(m_point->Unadvise(cookie), S_OK);
}

// While a batch runs over several connections, the object's session is
// busy on another thread: a handler's call that would use the session or
// change its settings is refused with a reason, and the batch is unharmed.
TEST_F(EventsTest, ASinksCallsDuringABatchAreRefusedAndTheBatchGoesOn) {
  if (auto why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PyFtpd server;
  // The index is also the random seed, so each file has its own contents and a mix-up between the
  // two connections would show in the comparison below.
  for (int i = 0; i < 6; ++i) WriteFile(server.root() / ("f" + std::to_string(i) + ".bin"), RandomBytes(40000, i));
  LogOn(server);
  IFunctions3* object3 = Ask<IFunctions3>(m_object, IID_IFunctions3);
  ASSERT_NE(object3, nullptr);
  ASSERT_EQ(object3->put_Connections(2), S_OK);
  ScratchDir dir;

  // This sink does not know FileDone, so it answers those calls with an error, and the batch must
  // succeed all the same.
  Sink sink;
  int refused = 0;
  sink.react = [&](const Event&) {
    EXPECT_EQ(Command("NOOP"), "");
    // The reason is read from inside the handler, so LastError has to work while the session
    // itself is refused.
    EXPECT_NE(LastError().find("batch of files is running"), std::string::npos) << LastError();
    EXPECT_EQ(m_object2->put_Timeout(5), E_INVALIDARG);
    Text log((dir.path() / "log.txt").string());
    EXPECT_EQ(m_object2->put_LogFile(log.b), E_INVALIDARG);
    // Counts the handler's runs. Without the check on it below, the test would pass even if no
    // event had ever arrived.
    ++refused;
  };
  DWORD cookie = 0;
  ASSERT_EQ(m_point->Advise(&sink, &cookie), S_OK);
  Text pattern("*.bin"), local(dir.path().string());
  LONG result = -7;
  ASSERT_EQ(object3->GetFiles(pattern.b, local.b, Int(0), Int(1), &result), S_OK);
  EXPECT_EQ(m_point->Unadvise(cookie), S_OK);
  EXPECT_EQ(result, 1) << LastError();
  // The refusals inside the handler each set an error text; none of them may remain once the batch
  // has succeeded.
  EXPECT_EQ(LastError(), "");
  EXPECT_GT(refused, 0);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(ReadFile(dir.path() / ("f" + std::to_string(i) + ".bin")), RandomBytes(40000, i)) << i;
  LONG timeout = -1;
  EXPECT_EQ(m_object2->get_Timeout(&timeout), S_OK);
  // The handler tried to set 5, so reading 0 shows that the refused value was not stored for later
  // either.
  EXPECT_EQ(timeout, 0) << "the refused setting did not take";
  // Once the batch is over the object is the caller's again.
  EXPECT_EQ(Command("NOOP").substr(0, 4), "200 ") << server.log();
  object3->Release();
}

// FileDone, to a sink that knows it: one event per file with the four
// fields of its BatchResults line, a failure among them, all on the
// caller's thread although two connections moved the files.
TEST_F(EventsTest, ASinkHearsEachFileDecidedWithItsResultsLine) {
  if (auto why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PyFtpd server;
  for (int i = 0; i < 6; ++i) WriteFile(server.root() / ("f" + std::to_string(i) + ".bin"), RandomBytes(30000, i));
  LogOn(server);
  IFunctions3* object3 = Ask<IFunctions3>(m_object, IID_IFunctions3);
  ASSERT_NE(object3, nullptr);
  // With two connections the files may be decided in any order, so the checks below go by file
  // name and not by position.
  ASSERT_EQ(object3->put_Connections(2), S_OK);
  ScratchDir dir;
  // A directory where f3.bin would land: that one file fails.
  std::filesystem::create_directories(dir.path() / "f3.bin" / "inside");

  Sink sink;
  sink.knowsFileDone = true;
  DWORD cookie = 0;
  ASSERT_EQ(m_point->Advise(&sink, &cookie), S_OK);
  Text pattern("*.bin"), local(dir.path().string());
  LONG result = -7;
  ASSERT_EQ(object3->GetFiles(pattern.b, local.b, Int(0), Int(1), &result), S_OK);
  EXPECT_EQ(m_point->Unadvise(cookie), S_OK);
  // One failed file out of six makes the whole batch answer 0, although the other five must still
  // arrive.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sink.badCalls, 0);

  BSTR text = nullptr;
  ASSERT_EQ(object3->get_BatchResults(&text), S_OK);
  const std::string results = platform::WideToNarrow(text);
  SysFreeString(text);
  std::vector<std::string> heard;
  for (const FileEvent& e : sink.files) {
    // Compared with the thread that called GetFiles, which is the one running this test.
    EXPECT_EQ(e.thread, std::this_thread::get_id()) << e.file;
    char bytes[32];
    // The byte count arrives as a double; this prints it without a fraction or exponent, so 30000
    // becomes "30000" as in the results text.
    std::snprintf(bytes, sizeof bytes, "%.0f", e.bytes);
    // Rebuilds the line from the event: file, result, reason and bytes with tabs between them,
    // then CR LF. A success has an empty reason, so two tabs stand together before the bytes.
    heard.push_back(e.file + "\t" + e.result + "\t" + e.reason + "\t" + bytes + "\r\n");
    if (e.file == "f3.bin") {
      EXPECT_EQ(e.result, "failed");
      EXPECT_FALSE(e.reason.empty());
    } else {
      EXPECT_EQ(e.result, "done") << e.file << ": " << e.reason;
      EXPECT_EQ(e.bytes, 30000) << e.file;
      EXPECT_EQ(e.reason, "") << e.file;
    }
  }
  EXPECT_EQ(sink.files.size(), 6u);
  // The same lines, in the order the files were decided.
  std::string joined;
  for (const std::string& line : heard) joined += line;
  // Comparing the whole text checks the order and the number of lines as well as the fields, so
  // the events must come in the order BatchResults lists the files.
  EXPECT_EQ(joined, results);
  object3->Release();
}

}  // namespace
