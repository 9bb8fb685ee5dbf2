// The module's lifetime and its objects' identity, as a client sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/text/Text.h"
#include "tests/server/DispatchCall.h"
#include "tests/server/ModuleFixture.h"
#include "tests/support/FakeFtpServer.h"

namespace {

using servertest::IntValue;
using servertest::TextValue;

// Checks when the module may be unloaded and which pointers its class object and objects hand out.
// Objects come straight from the module's exports through the fixture, or from the runtime where
// loading and unloading is the point. After a step that takes or drops a reference, a test asks
// CanUnloadNow: S_FALSE while something outside holds the module, S_OK once it is let go. Each
// reference must therefore be released in the test that took it, or later answers and the
// fixture's TearDown go wrong.
const IID kSomeOtherIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// A start value for out pointers, never dereferenced. Finding null afterwards proves that the
// refusing call wrote it.
void* const kGarbage = reinterpret_cast<void*>(0x1);

// The identity of any interface pointer: its answer for IUnknown.
IUnknown* Identity(IUnknown* p) {
  // The reference is given back before returning, so the result serves for comparing addresses
  // only, while the caller keeps the object alive.
  IUnknown* unknown = nullptr;
  EXPECT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  if (unknown != nullptr) unknown->Release();
  return unknown;
}

// An outer object that hands every interface but IUnknown to its inner one.
class TestOuter final : public IUnknown {
 public:
  // Null until the test stores the aggregated object's own unknown here. The test releases it;
  // this class does not.
  IUnknown* inner = nullptr;
  // Starts at 1 for the test itself, which keeps the object on its stack.
  std::atomic<ULONG> refs{1};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // IUnknown is answered here and not passed on; otherwise the aggregate would show two
    // identities, one for each object.
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Counts without deleting, because the object lives on the stack and its count is there to be
  // inspected.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

class ModuleTest : public servertest::ModuleFixture {};

TEST_F(ModuleTest, UnloadIsAllowedOnlyWhileNothingHoldsTheModule) {
  EXPECT_EQ(CanUnloadNow(), S_OK) << "right after loading";

  // Outside references to the class object count once, however many.
  IClassFactory* first = ClassFactory();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  IClassFactory* second = ClassFactory();
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  // Two outside references were taken and one is dropped: the module must still be held, and
  // become free only at the second release.
  second->Release();
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "one outside reference is left";
  first->Release();
  EXPECT_EQ(CanUnloadNow(), S_OK) << "only the cached reference is left";

  // A server lock outlives the reference that took it.
  IClassFactory* factory = ClassFactory();
  // The lock stands by itself, so the factory can be released at once. Undoing it takes a factory
  // again, since LockServer(0) is called through one.
  EXPECT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "locked";
  factory = ClassFactory();
  EXPECT_EQ(factory->LockServer(0), S_OK);
  factory->Release();
  EXPECT_EQ(CanUnloadNow(), S_OK);

  // A live object holds the module.
  IFunctions* object = NewObject();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  // A returned 0 means this was the last reference, so the answer that follows is about a
  // destroyed object.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

// A type description runs the module's code: while a caller holds one the
// module stays; the module's own cached one does not hold it.
TEST_F(ModuleTest, AHeldTypeDescriptionKeepsTheModuleLoaded) {
  // Objects come from the factory without registration, but GetTypeInfo loads the registered type
  // library.
  ASSERT_EQ(Register(), S_OK);
  IFunctions* object = NewObject();
  ASSERT_NE(object, nullptr);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(object->GetTypeInfo(0, 0, &info), S_OK);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "the type description is held";
  ITypeInfo* again = nullptr;
  // A second object asks for the description while the first is still held. Releasing this newer
  // reference must not drop the hold of the older one.
  IFunctions* second = NewObject();
  ASSERT_EQ(second->GetTypeInfo(0, 0, &again), S_OK);
  second->Release();
  again->Release();
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "one reference is left";
  info->Release();
  EXPECT_EQ(CanUnloadNow(), S_OK) << "only the module's cached one is left";
}

// The same through the runtime, which unloads what says it may go: the
// type description released after the object must still find its code.
TEST_F(ModuleTest, ReleasingATypeDescriptionAfterFreeingUnusedLibraries) {
  ASSERT_EQ(Register(), S_OK);
  // Gives up the fixture's own hold, so the runtime alone decides about loading. The entry points
  // the fixture looked up are invalid from here on and must not be called.
  m_module.Unload();
  ASSERT_FALSE(platform::IsModuleLoaded(servertest::ModuleFile()));
  IDispatch* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Functions, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(object->GetTypeInfo(0, 0, &info), S_OK);
  object->Release();
  // The runtime asks each module whether it may go. With the object released, the type description
  // alone has to make the answer no.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(platform::IsModuleLoaded(servertest::ModuleFile()));
  // This call runs code inside the module, which is why the module had to survive the step before.
  info->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(platform::IsModuleLoaded(servertest::ModuleFile()));
}

TEST_F(ModuleTest, TheClassObjectIsCreatedOnceAndAnswersOnlyItsInterfaces) {
  ASSERT_EQ(Register(), S_OK);
  IClassFactory* direct = ClassFactory();
  IClassFactory* again = ClassFactory();
  IClassFactory* viaRuntime = nullptr;
  // This route goes through the registry, while the two above use the export directly; all three
  // must give one class object.
  ASSERT_EQ(CoGetClassObject(CLSID_Functions, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&viaRuntime)),
            S_OK);
  EXPECT_EQ(direct, again);
  EXPECT_EQ(direct, viaRuntime) << "the runtime loaded the same module instance";
  EXPECT_EQ(Identity(direct), static_cast<IUnknown*>(direct));

  for (const IID* iid : {&IID_IDispatch, &IID_IFunctions, &IID_IMarshal, &kSomeOtherIid}) {
    void* p = kGarbage;
    EXPECT_EQ(direct->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(direct->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(direct->CreateInstance(nullptr, IID_IFunctions, nullptr), E_POINTER);
  void* created = kGarbage;
  // The class object supports IClassFactory, but the objects it creates do not. The final
  // CanUnloadNow also shows that the refused creation left no object behind.
  EXPECT_EQ(direct->CreateInstance(nullptr, IID_IClassFactory, &created), E_NOINTERFACE);
  EXPECT_EQ(created, nullptr);

  struct Refusal {
    const CLSID* clsid;
    const IID* iid;
    HRESULT hr;
  };
  // One row has a class the module does not offer, the other the right class with an interface its
  // class object lacks; the two get different codes.
  for (const Refusal& r : {Refusal{&IID_IFunctions, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
                           Refusal{&CLSID_Functions, &IID_IDispatch, E_NOINTERFACE}}) {
    void* p = kGarbage;
    EXPECT_EQ(m_getClassObject(*r.clsid, *r.iid, &p), r.hr);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(m_getClassObject(CLSID_Functions, IID_IClassFactory, nullptr), E_POINTER);

  direct->Release();
  again->Release();
  viaRuntime->Release();
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, AnObjectAnswersItsInterfacesWithOneIdentity) {
  IFunctions* object = NewObject();
  ASSERT_NE(object, nullptr);
  IUnknown* self = object;
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_IFunctions, &IID_IFunctions2, &IID_IFunctions3}) {
    IUnknown* p = nullptr;
    ASSERT_EQ(object->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
    // The interfaces extend one another in a single line, so they share one address.
    EXPECT_EQ(p, self);
    p->Release();
  }

  IUnknown* marshal = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
  ASSERT_NE(marshal, nullptr);
  EXPECT_NE(marshal, self) << "IMarshal comes from the aggregated marshaler";
  // Though its address differs, the marshaler's interface leads back to the object, as the
  // identity rule of COM asks.
  EXPECT_EQ(Identity(marshal), self);
  marshal->Release();

  for (const IID* iid : {&IID_ISupportErrorInfo, &IID_IClassFactory, &IID_ITypeInfo, &kSomeOtherIid}) {
    void* p = kGarbage;
    EXPECT_EQ(object->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(object->QueryInterface(IID_IDispatch, nullptr), E_POINTER);

  // Real counting, not constants.
  EXPECT_EQ(object->AddRef(), 2u);
  // Back at 1, which also shows that the queries above were balanced by their releases.
  EXPECT_EQ(object->Release(), 1u);
  UINT count = 0;
  EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(object->GetTypeInfo(0, 0, nullptr), E_POINTER);
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ModuleTest, AggregationHandsOutOnlyTheInnerUnknown) {
  IClassFactory* factory = ClassFactory();
  ASSERT_NE(factory, nullptr);
  TestOuter outer;
  for (const IID* iid : {&IID_IDispatch, &IID_IFunctions, &IID_IFunctions2, &IID_IFunctions3}) {
    void* p = kGarbage;
    // An outer object may ask for nothing but IUnknown at creation, since only that pointer
    // controls the inner object's own lifetime.
    EXPECT_EQ(factory->CreateInstance(&outer, *iid, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(CanUnloadNow(), S_FALSE);  // the factory reference
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  factory->Release();
  ASSERT_NE(outer.inner, nullptr);
  EXPECT_NE(outer.inner, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "the aggregated object is alive";

  // The inner unknown answers IUnknown itself; every other interface it
  // hands out belongs to the outer object's identity and count.
  IUnknown* innerAgain = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerAgain)), S_OK);
  EXPECT_EQ(innerAgain, outer.inner);
  innerAgain->Release();

  // Later counts are compared with this reading, so the test does not depend on how many
  // references creation took.
  const ULONG outerRefs = outer.refs;
  IFunctions* functions = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IFunctions, reinterpret_cast<void**>(&functions)), S_OK);
  EXPECT_EQ(outer.refs, outerRefs + 1);
  EXPECT_EQ(Identity(functions), static_cast<IUnknown*>(&outer));
  IUnknown* marshal = nullptr;
  // The query goes to the outer object, from there to the inner unknown and on to the marshaler,
  // and the result still belongs to the outer identity.
  ASSERT_EQ(functions->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
  EXPECT_EQ(Identity(marshal), static_cast<IUnknown*>(&outer));
  marshal->Release();
  void* p = kGarbage;
  EXPECT_EQ(functions->QueryInterface(IID_ISupportErrorInfo, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  functions->Release();
  EXPECT_EQ(outer.refs, outerRefs);

  EXPECT_EQ(outer.inner->Release(), 0u);
  // Cleared because the inner object is gone, so the outer one can no longer forward a query to
  // it.
  outer.inner = nullptr;
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, ReleasingAConnectedObjectClosesItsControlConnectionWithoutQuit) {
  testsupport::FakeFtpServer server;
  // No QUIT is expected after TYPE I: the script goes straight to waiting for the connection to
  // close, so a QUIT on release would not match it.
  server.Send("220 ready\r\n")
      .Expect("USER u")
      .Send("331 password\r\n")
      .Expect("PASS p")
      .Send("230 in\r\n")
      .Expect("TYPE I")
      .Send("200 binary\r\n")
      .WaitForClientClose()
      .Start();

  // Early binding needs nothing registered: every argument is given.
  IFunctions* object = NewObject();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(servertest::ConnectEarly(object, server.port()), 1);

  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  // The last release has to close the session, as Close is never called here.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_OK);
  EXPECT_TRUE(server.Verify());
}

}  // namespace
