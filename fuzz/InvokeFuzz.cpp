// The late-bound dispatcher fed DISPPARAMS built from arbitrary bytes, on
// a target that checks what it receives: every call is either refused with a
// dispatcher error or reaches the operation with declared types, and nothing
// leaks (LeakSanitizer) or is read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "VelkFTP.h"
#include "contract/Contract.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/text/Text.h"
#include "tests/support/CalledByTable.h"

namespace {

// A VARIANT parameter may hold anything a caller sent; a BSTR parameter
// must have been converted to text (null is the empty string).
void Check(BSTR b) {
  // SysStringLen reads the length kept in front of the characters, so a pointer that is no real
  // BSTR shows up as a bad read under a sanitizer.
  if (b != nullptr) (void)SysStringLen(b);
}
// Only text held directly is looked into; a VARIANT that refers to something else is accepted as
// it is.
void Check(const VARIANT& v) {
  if (v.vt == VT_BSTR && v.bstrVal != nullptr) (void)SysStringLen(v.bstrVal);
}

// Each text or VARIANT argument goes through Check, and each output pointer through Long or Text,
// which abort on null. The class declares no fields, so one instance can serve every run.
class Target final : public testsupport::CalledByTable<IFunctions2> {
 public:
  HRESULT STDMETHODCALLTYPE ExpressPutFile(BSTR a, BSTR b, BSTR c, VARIANT d, VARIANT e, VARIANT f, VARIANT g,
                                           VARIANT h, LONG* r) override {
    Check(a), Check(b), Check(c), Check(d), Check(e), Check(f), Check(g), Check(h);
    return Long(r);
  }
  HRESULT STDMETHODCALLTYPE ExpressGetFile(BSTR a, BSTR b, VARIANT c, VARIANT d, VARIANT e, VARIANT f, VARIANT g,
                                           VARIANT h, VARIANT i, LONG* r) override {
    Check(a), Check(b), Check(c), Check(d), Check(e), Check(f), Check(g), Check(h), Check(i);
    return Long(r);
  }
  HRESULT STDMETHODCALLTYPE Connect(BSTR a, VARIANT b, VARIANT c, VARIANT d, VARIANT e, VARIANT f, VARIANT g,
                                    VARIANT h, VARIANT i, VARIANT j, VARIANT k, VARIANT l, LONG* r) override {
    Check(a), Check(b), Check(c), Check(d), Check(e), Check(f), Check(g), Check(h), Check(i), Check(j), Check(k),
        Check(l);
    return Long(r);
  }
  HRESULT STDMETHODCALLTYPE GetCurrentDirectory(BSTR* r) override { return Text(r); }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR a, BSTR* r) override {
    Check(a);
    return Text(r);
  }
  HRESULT STDMETHODCALLTYPE get_ReturnMessage(BSTR* r) override { return Text(r); }
  HRESULT STDMETHODCALLTYPE SetCurrentDirectory(BSTR a, LONG* r) override {
    Check(a);
    return Long(r);
  }
  HRESULT STDMETHODCALLTYPE PutFile(BSTR a, BSTR b, VARIANT c, VARIANT d, LONG* r) override {
    Check(a), Check(b), Check(c), Check(d);
    return Long(r);
  }
  HRESULT STDMETHODCALLTYPE GetFile(BSTR a, VARIANT b, VARIANT c, VARIANT d, LONG* r) override {
    Check(a), Check(b), Check(c), Check(d);
    return Long(r);
  }
  HRESULT STDMETHODCALLTYPE get_Timeout(LONG* r) override { return Long(r); }
  // A put's value arrives converted; a negative one is refused as the object refuses it.
  HRESULT STDMETHODCALLTYPE put_Timeout(LONG seconds) override { return seconds < 0 ? E_INVALIDARG : S_OK; }
  HRESULT STDMETHODCALLTYPE get_LastError(BSTR* r) override { return Text(r); }
  HRESULT STDMETHODCALLTYPE ListDirectory(VARIANT a, VARIANT b, VARIANT c, BSTR* r) override {
    Check(a), Check(b), Check(c);
    return Text(r);
  }
  HRESULT STDMETHODCALLTYPE get_LogFile(BSTR* r) override { return Text(r); }
  HRESULT STDMETHODCALLTYPE put_LogFile(BSTR a) override {
    Check(a);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Security(LONG* r) override { return Long(r); }
  // Takes 0, 1 and 2 and refuses the rest, so Invoke also meets an operation that fails after its
  // argument was converted.
  HRESULT STDMETHODCALLTYPE put_Security(LONG mode) override { return mode < 0 || mode > 2 ? E_INVALIDARG : S_OK; }
  HRESULT STDMETHODCALLTYPE get_TrustedCertificate(BSTR* r) override { return Text(r); }
  HRESULT STDMETHODCALLTYPE put_TrustedCertificate(BSTR a) override {
    Check(a);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CancelTransfer() override { return S_OK; }

 private:
  // The output pointer must be there even when the caller asked for no result: the dispatcher has
  // to supply storage of its own then.
  static HRESULT Long(LONG* r) {
    if (!r) std::abort();
    *r = 1;
    return S_OK;
  }
  // Each call allocates a new string that passes to the dispatcher, which must hand it on in the
  // result or free it. A string dropped on the way is a leak for LeakSanitizer to report.
  static HRESULT Text(BSTR* r) {
    if (!r) std::abort();
    *r = platform::NarrowToBstr("257 \"/\"");
    return S_OK;
  }
};

// Reads the input front to back; past its end every read is 0.
struct Bytes {
  const uint8_t* p;
  size_t left;
  // Running out is no error, so even an empty input decodes to a complete call.
  uint8_t Next() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  // The first byte gives a length from 0 to 23 (30 gives 6). The text is cut short where the input
  // ends, not padded with zeros, and may hold null bytes.
  std::string Text() {
    size_t n = Next() % 24;
    std::string s;
    while (n-- > 0 && left > 0) s += static_cast<char>(Next());
    return s;
  }
};

// Storage for by-reference arguments; lives as long as the call.
struct Referents {
  // The three vectors get their full size here and must not grow: arguments hold pointers to their
  // elements, which a reallocation would leave dangling.
  std::vector<LONG> longs = std::vector<LONG>(16);
  std::vector<BSTR> bstrs = std::vector<BSTR>(16, nullptr);
  // Value-initialised elements are zero, which is VT_EMPTY, so the destructor can clear slots that
  // were not used.
  std::vector<VARIANT> variants = std::vector<VARIANT>(16);
  // One index serves all three vectors, so a call has at most 16 referents in total and a slot
  // used in one vector stays unused in the others.
  size_t used = 0;
  // VariantClear does not free what a VT_BYREF variant points to, so the referents are released
  // here, once each. For the same reason a variant that refers to a string freed just above does
  // no harm.
  ~Referents() {
    for (BSTR b : bstrs) SysFreeString(b);
    for (VARIANT& v : variants) VariantClear(&v);
  }
};

// Builds one argument, which the caller must clear; whatever it refers to belongs to refs. When no
// slot is left, or the nesting is too deep, the argument stays VT_EMPTY.
VARIANT MakeArg(Bytes& in, Referents& refs, int depth) {
  VARIANT v;
  VariantInit(&v);
  const uint8_t kind = in.Next() % 12;
  switch (kind) {
    case 0: break;  // VT_EMPTY
    case 1: v.vt = VT_NULL; break;
    case 2: v.vt = VT_I2; v.iVal = static_cast<SHORT>(in.Next() << 8 | in.Next()); break;
    case 3: v.vt = VT_I4; v.lVal = static_cast<LONG>(in.Next() << 24 | in.Next() << 16 | in.Next()); break;
    // Gives values from about -128047 to 127047, mostly with a fraction, so conversions to whole
    // numbers meet rounding, both signs and values beyond 16 bits.
    case 4: v.vt = VT_R8; v.dblVal = (in.Next() - 128) * 1000.37; break;
    case 5: v.vt = VT_BOOL; v.boolVal = in.Next() & 1 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case 6: v.vt = VT_BSTR; v.bstrVal = platform::NarrowToBstr(in.Text()); break;
    // DISP_E_PARAMNOTFOUND is how a caller marks an optional argument as left out; E_FAIL is an
    // error value without that meaning.
    case 7: v.vt = VT_ERROR; v.scode = in.Next() & 1 ? DISP_E_PARAMNOTFOUND : E_FAIL; break;
    case 8: v.vt = VT_UI1; v.bVal = in.Next(); break;
    case 9:
      if (refs.used < refs.longs.size()) {
        v.vt = VT_BYREF | VT_I4;
        v.plVal = &refs.longs[refs.used++];
        *v.plVal = in.Next();
      }
      break;
    case 10:
      if (refs.used < refs.bstrs.size()) {
        v.vt = VT_BYREF | VT_BSTR;
        size_t i = refs.used++;
        refs.bstrs[i] = platform::NarrowToBstr(in.Text());
        v.pbstrVal = &refs.bstrs[i];
      }
      break;
    default:
      // Arguments start at depth 0, so at most three VARIANT references follow one another; at
      // depth 3 this kind gives VT_EMPTY.
      if (depth < 3 && refs.used < refs.variants.size()) {
        // The slot is taken before the recursion, so a nested argument gets another one: with 0
        // used, this one takes 0 and the nested one 1.
        size_t i = refs.used++;
        // A plain copy hands over whatever the nested variant owns, so it is freed only through
        // refs.
        refs.variants[i] = MakeArg(in, refs, depth + 1);
        v.vt = VT_BYREF | VT_VARIANT;
        v.pvarVal = &refs.variants[i];
      }
      break;
  }
  return v;
}

}  // namespace

// The bytes are used in a fixed order: member, flags, argument count, named count (only if there
// are arguments), arguments, names, and whether a result is wanted. Changing that order changes
// what saved inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first run and kept for the whole process. The static pointer keeps it reachable,
  // so LeakSanitizer does not count it as a leak.
  static ITypeInfo* info = [] {
    ITypeLib* library = nullptr;
    ITypeInfo* ti = nullptr;
    if (platform::CreateTypeLibFromTable(&contract::VelkFtpTypeLibrary(), &library) != S_OK) std::abort();
    // IFunctions2's description, which serves IFunctions' members too.
    if (library->GetTypeInfoOfGuid(IID_IFunctions2, &ti) != S_OK) std::abort();
    // The type info came with a reference of its own, so the library's can be given up here.
    library->Release();
    return ti;
  }();
  static Target target;

  Bytes in{data, size};
  // -1 to 12 and 19 to 27: both interfaces' members and the gaps around them.
  const DISPID pick = static_cast<DISPID>(in.Next() % 23);
  // Picks 0 to 13 become -1 to 12, and 14 to 22 become 19 to 27.
  const DISPID member = pick < 14 ? pick - 1 : pick + 5;
  static const WORD kFlags[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                DISPATCH_PROPERTYPUT, DISPATCH_PROPERTYPUTREF, 0};
  const WORD flags = kFlags[in.Next() % 6];
  // Up to 15 arguments, more than the 12 that Connect takes, so calls with too many are covered
  // too.
  const UINT count = in.Next() % 16;
  // Named arguments are part of the count, so there are never more of them than arguments.
  const UINT named = count == 0 ? 0 : in.Next() % (count + 1);

  // Must outlive Invoke and the clearing of args, since arguments point into it.
  Referents refs;
  std::vector<VARIANT> args;
  // DISPPARAMS holds the named arguments first, then the positional ones from last to first, so
  // the first one made is not the operation's first parameter.
  for (UINT i = 0; i < count; ++i) args.push_back(MakeArg(in, refs, 0));
  std::vector<DISPID> names;
  // Names run from -3 to 12. A byte of 0 gives -3, DISPID_PROPERTYPUT, the name that the value of
  // a property put carries.
  for (UINT i = 0; i < named; ++i) names.push_back(static_cast<DISPID>(in.Next() % 16) - 3);

  DISPPARAMS params{args.empty() ? nullptr : args.data(), names.empty() ? nullptr : names.data(), count, named};
  VARIANT result;
  VariantInit(&result);
  UINT argErr = 0;
  const bool wantResult = in.Next() & 1;
  // The returned code is not looked at, since a refusal is a valid outcome; failures show as an
  // abort in Target or a sanitizer report.
  info->Invoke(static_cast<IFunctions2*>(&target), member, flags, &params, wantResult ? &result : nullptr, nullptr,
               &argErr);
  VariantClear(&result);
  // Invoke leaves the arguments to the caller, so they are cleared whether the call was refused or
  // not.
  for (VARIANT& v : args) VariantClear(&v);
  return 0;
}
