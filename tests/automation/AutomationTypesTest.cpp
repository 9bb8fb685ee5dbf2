// Strings, variants, the marshaler and narrow text of the Linux runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/base/AutomationTypes.h"
#include "platform/text/Text.h"
#include "tests/automation/ObjectHarness.h"

using namespace objtest;

namespace {

// --- BSTR ------------------------------------------------------------------

TEST(Bstr, LayoutIsByteCountThenCharactersThenNul) {
  // The NUL sits at index 1, so a length found by scanning would be 1. Only a length kept beside
  // the characters can give the 3 asked for below.
  const char16_t chars[] = {u'a', 0, u'b'};
  UniqueBstr s(SysAllocStringLen(chars, 3));
  ASSERT_NE(s, nullptr);
  // The pointer addresses the first character and the byte count lies in the four bytes before it.
  // They are copied out with memcpy, which needs no alignment or aliasing promise. Three
  // characters of two bytes each make 6; the terminator is not counted.
  uint32_t prefix = 0;
  std::memcpy(&prefix, reinterpret_cast<const char*>(s.get()) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringLen(s.get()), 3u) << "an embedded NUL does not shorten it";
  EXPECT_EQ(s.get()[1], 0);
  EXPECT_EQ(s.get()[2], u'b');
  EXPECT_EQ(s.get()[3], 0) << "terminated";
}

TEST(Bstr, NullAndEmptyInputs) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);  // must be harmless

  // An empty string is a real allocation with its own terminator. Its length is 0 just like that
  // of a null pointer, so only the pointer tells the two apart.
  UniqueBstr empty(SysAllocString(u""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty.get()), 0u);
  EXPECT_EQ(empty.get()[0], 0);

  UniqueBstr blank(SysAllocStringLen(nullptr, 4));  // room for 4, zero-filled
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank.get()), 4u);
  // The loop runs to index 4 inclusive, so it covers the terminator as well as the four
  // characters.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(blank.get()[i], 0);

  UniqueBstr stop(SysAllocString(u"ab\0cd"));
  EXPECT_EQ(SysStringLen(stop.get()), 2u) << "SysAllocString stops at the first NUL";
  // 0xFFFFFFFF characters of two bytes come to 0x1FFFFFFFE bytes, more than a four-byte count can
  // hold. The refusal has to come before any copying, since the source here is only two characters
  // long with its NUL.
  EXPECT_EQ(SysAllocStringLen(u"x", 0xFFFFFFFFu), nullptr) << "a length beyond the prefix is refused";
}

// --- VariantChangeType -------------------------------------------------------

struct ChangeCase {
  const char* name;
  // Builds the variant while the test runs, not while the table is initialised, so that its
  // strings can come from the pool of that test.
  VARIANT (*source)(TextPool&);
  VARTYPE target;
  USHORT flags;
  // A failure code here makes the test skip i4, text and r8 and check instead that the destination
  // was left untouched.
  HRESULT hr;
  LONG i4;                 // for VT_I4 / VT_I2 / VT_BOOL targets
  const char* text;        // for VT_BSTR targets
  // Stands last and has a default, so rows with another target can leave it out.
  double r8 = 0;           // for VT_R8 targets
};
// googletest finds this overload by argument lookup and prints the row's name in messages; without
// it a failing row would be shown as raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Read as a signed LONG these bits would be -1. The table therefore expects an overflow for VT_I4
// and "4294967295" as text.
VARIANT UI4Max(TextPool&) {
  VARIANT v = VEmpty();
  v.vt = VT_UI4;
  v.ulVal = 0xFFFFFFFFu;
  return v;
}
// The value is 2 to the power 32, whose low 32 bits are all zero: a conversion that merely cut it
// down would return 0 with success instead of an overflow.
VARIANT I8Big(TextPool&) {
  VARIANT v = VEmpty();
  v.vt = VT_I8;
  v.llVal = 0x100000000LL;
  return v;
}
// The variant carries only an address, so the value is static and still exists after the function
// has returned.
VARIANT ByRefI4(TextPool&) {
  static LONG value = 40000;
  VARIANT v = VEmpty();
  v.vt = VT_BYREF | VT_I4;
  v.plVal = &value;
  return v;
}
// The string comes from the calling test's pool, so it is assigned on each call; an initialiser of
// the static would run only once and keep a pointer from the first pool. The static itself gives
// the BSTR pointer a lasting address.
VARIANT ByRefText(TextPool& t) {
  static BSTR value = nullptr;
  value = t("987");
  VARIANT v = VEmpty();
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &value;
  return v;
}
VARIANT ByRefVariantI2(TextPool&) {
  static VARIANT inner;
  inner = VI2(-2);
  return VRef(&inner);
}
// Two references lie on top of each other: the result points to middle, middle points to inner,
// and inner holds the text "12". The row expects 12, so the conversion has to go on until it meets
// a plain value.
VARIANT ByRefVariantChain(TextPool& t) {
  static VARIANT inner, middle;
  inner = VText(t("12"));
  middle = VRef(&inner);
  return VRef(&middle);
}
// The reference is not empty but its target is, and the row expects the same "" that a directly
// empty variant gives.
VARIANT ByRefVariantEmpty(TextPool&) {
  static VARIANT inner;
  inner = VEmpty();
  return VRef(&inner);
}

// Wraps an expression in a lambda without captures, which converts to the plain function pointer
// in ChangeCase. The parameter must be called t because the expressions in the table use that
// name; the cast to void quiets the warning for those that do not.
#define SRC(expr) [](TextPool & t) -> VARIANT { (void)t; return expr; }

// Fields that do not belong to a row's target are placeholders and are not compared. The rows near
// a limit fix the order of rounding and range check: 2147483647.4 rounds to 2147483647 and fits,
// while 2147483647.5 rounds to 2147483648 and overflows. Text follows the same rounding, so "4.5"
// gives 4. Digits that are too large are an overflow, whereas text that is no number is a type
// mismatch.
const ChangeCase kChanges[] = {
    // integers and booleans to VT_I4
    {"I2ToI4", SRC(VI2(-5)), VT_I4, 0, S_OK, -5, nullptr},
    {"BoolTrueToI4", SRC(VBool(true)), VT_I4, 0, S_OK, -1, nullptr},
    {"BoolFalseToI4", SRC(VBool(false)), VT_I4, 0, S_OK, 0, nullptr},
    {"EmptyToI4", SRC(VEmpty()), VT_I4, 0, S_OK, 0, nullptr},
    {"UI4TooBigForI4", UI4Max, VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    {"I8TooBigForI4", I8Big, VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    {"I4TooBigForI2", SRC(VI4(40000)), VT_I2, 0, DISP_E_OVERFLOW, 0, nullptr},
    {"I4IntoI2", SRC(VI4(-32768)), VT_I2, 0, S_OK, -32768, nullptr},
    {"I4ToBool", SRC(VI4(256)), VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
    // reals round half to even
    {"R8HalfDown", SRC(VR8(2.5)), VT_I4, 0, S_OK, 2, nullptr},
    {"R8HalfUp", SRC(VR8(3.5)), VT_I4, 0, S_OK, 4, nullptr},
    {"R8NegativeHalf", SRC(VR8(-2.5)), VT_I4, 0, S_OK, -2, nullptr},
    {"R8BelowHalf", SRC(VR8(2.4999)), VT_I4, 0, S_OK, 2, nullptr},
    {"R8AboveHalf", SRC(VR8(-2.5001)), VT_I4, 0, S_OK, -3, nullptr},
    {"R8LargestI4", SRC(VR8(2147483647.4)), VT_I4, 0, S_OK, 2147483647, nullptr},
    {"R8Overflow", SRC(VR8(2147483647.5)), VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    {"R8NaN", SRC(VR8(std::nan(""))), VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    // strings of digits
    {"TextDigits", SRC(VText(t("70000"))), VT_I4, 0, S_OK, 70000, nullptr},
    {"TextBlanksAndSign", SRC(VText(t(" -21 "))), VT_I4, 0, S_OK, -21, nullptr},
    {"TextFraction", SRC(VText(t("4.5"))), VT_I4, 0, S_OK, 4, nullptr},
    {"TextExponent", SRC(VText(t("1e3"))), VT_I4, 0, S_OK, 1000, nullptr},
    {"TextOverflow", SRC(VText(t("2147483648"))), VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    {"TextHugeOverflow", SRC(VText(t("123456789012345678901234567890"))), VT_I4, 0, DISP_E_OVERFLOW, 0,
     nullptr},
    {"TextWord", SRC(VText(t("abc"))), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"TextTrailingJunk", SRC(VText(t("21x"))), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"TextEmpty", SRC(VText(t(""))), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"TextNullPointer", SRC(VText(nullptr)), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"TextInfinity", SRC(VText(t("inf"))), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"TextHex", SRC(VText(t("0x10"))), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"TextTrueToBool", SRC(VText(t("True"))), VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
    {"TextZeroToBool", SRC(VText(t("0"))), VT_BOOL, 0, S_OK, VARIANT_FALSE, nullptr},
    {"TextToR8", SRC(VText(t("0.25"))), VT_R8, 0, S_OK, 0, nullptr, 0.25},
    // values that are no number
    {"NullToI4", SRC(VNull()), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"ErrorToI4", SRC(VError(DISP_E_PARAMNOTFOUND)), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"NullToText", SRC(VNull()), VT_BSTR, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"ErrorToText", SRC(VError(DISP_E_PARAMNOTFOUND)), VT_BSTR, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    // references are followed
    {"ByRefI4", ByRefI4, VT_I4, 0, S_OK, 40000, nullptr},
    {"ByRefText", ByRefText, VT_I4, 0, S_OK, 987, nullptr},
    {"ByRefVariant", ByRefVariantI2, VT_I4, 0, S_OK, -2, nullptr},
    {"ByRefVariantChain", ByRefVariantChain, VT_I4, 0, S_OK, 12, nullptr},
    {"ByRefVariantToText", ByRefVariantI2, VT_BSTR, 0, S_OK, 0, "-2"},
    {"ByRefEmptyToText", ByRefVariantEmpty, VT_BSTR, 0, S_OK, 0, ""},
    // to text
    {"I4ToText", SRC(VI4(-2147483647 - 1)), VT_BSTR, 0, S_OK, 0, "-2147483648"},
    {"UI4ToText", UI4Max, VT_BSTR, 0, S_OK, 0, "4294967295"},
    {"EmptyToText", SRC(VEmpty()), VT_BSTR, 0, S_OK, 0, ""},
    {"BoolToText", SRC(VBool(true)), VT_BSTR, 0, S_OK, 0, "-1"},
    {"BoolFalseToText", SRC(VBool(false)), VT_BSTR, 0, S_OK, 0, "0"},
    {"BoolToAlphaText", SRC(VBool(true)), VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, "True"},
    {"BoolFalseToAlphaText", SRC(VBool(false)), VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, "False"},
    {"R8ToText", SRC(VR8(2.5)), VT_BSTR, 0, S_OK, 0, "2.5"},
    {"TextToText", SRC(VText(t("same"))), VT_BSTR, 0, S_OK, 0, "same"},
};

#undef SRC

// Holds no state; it only gives the parameterised test its row type.
class VariantChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(VariantChange, FollowsTheStandardRules) {
  const ChangeCase& c = GetParam();
  // Declared before source, which may hold or point to strings of the pool, so the pool is
  // destroyed after it.
  TextPool pool;
  const VARIANT source = c.source(pool);
  VARIANT dest = VI4(123456);  // a failure must leave this alone
  const HRESULT hr = VariantChangeType(&dest, &source, c.flags, c.target);
  ASSERT_EQ(hr, c.hr);
  // On failure the destination must still be the integer it started as. It owns nothing, so this
  // path can return without clearing it.
  if (FAILED(hr)) {
    EXPECT_EQ(dest.vt, VT_I4);
    EXPECT_EQ(dest.lVal, 123456);
    return;
  }
  // This stops the test on a mismatch because the switch below picks the union member by the
  // requested type; with another tag it would read the wrong member.
  ASSERT_EQ(dest.vt, c.target);
  switch (c.target) {
    case VT_I4: EXPECT_EQ(dest.lVal, c.i4); break;
    case VT_I2: EXPECT_EQ(dest.iVal, c.i4); break;
    // VARIANT_TRUE is -1, so the row that converts 256 shows that a nonzero number is normalised,
    // not copied, and that its zero low byte does not make it false.
    case VT_BOOL: EXPECT_EQ(dest.boolVal, c.i4); break;
    // Exact comparison is fine here: 0.25 is a power of two and has no rounding error as a double.
    case VT_R8: EXPECT_EQ(dest.dblVal, c.r8); break;
    case VT_BSTR:
      // Empty text is expected as an allocated string of length 0, not as a null pointer.
      ASSERT_NE(dest.bstrVal, nullptr);
      // The text is taken by its stored length, not up to the NUL, so a wrong byte count fails the
      // comparison too.
      EXPECT_EQ(A(std::u16string(dest.bstrVal, SysStringLen(dest.bstrVal))), c.text);
      break;
    // A row added with a target that has no case above fails here instead of passing unchecked.
    default: FAIL() << "no check for this target";
  }
  // Frees the string of the VT_BSTR rows; for the other targets it has nothing to free.
  EXPECT_EQ(VariantClear(&dest), S_OK);
}

// Each row becomes a test of its own, so one failing conversion does not hide the others.
INSTANTIATE_TEST_SUITE_P(Table, VariantChange, ::testing::ValuesIn(kChanges),
                         CaseName);

TEST(VariantChangeTypeInPlace, ReplacesTheSourceAndFreesItsString) {
  // The string is allocated directly, not taken from a TextPool, because the conversion in place
  // frees it. Source and destination are the same variant, so the old string may only go once its
  // value has been read.
  VARIANT v = VText(SysAllocString(u"42"));
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);  // under a leak checker the old string must be gone

  VARIANT w = VText(SysAllocString(u"x"));
  EXPECT_EQ(VariantChangeType(&w, &w, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // Asserted, not just expected, because the next line reads bstrVal, which means nothing under
  // another type. The string is still owned by w and is cleared at the end.
  ASSERT_EQ(w.vt, VT_BSTR) << "a failed conversion leaves the source as it was";
  EXPECT_EQ(w.bstrVal[0], u'x');
  VariantClear(&w);
}

// --- VariantClear / VariantCopy ------------------------------------------------

// Counts references so that copies and clears can be seen.
struct CountedUnknown final : IUnknown {
  // Starts at 1 for the test that creates the object. The instances live on the stack, so Release
  // only counts down and deletes nothing, and the count can still be read afterwards.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // Only IUnknown is known. A refusal sets the output to null, as COM demands, so that a caller
    // cannot release a leftover pointer.
    if (riid != IID_IUnknown) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST(VariantOwnership, CopyAndClearFollowWhatTheVariantOwns) {
  CountedUnknown unknown;
  VARIANT object = VEmpty();
  object.vt = VT_UNKNOWN;
  object.punkVal = &unknown;

  // The destination must be a valid variant even before the first copy, since VariantCopy clears
  // it and acts on its type tag.
  VARIANT copy = VEmpty();
  ASSERT_EQ(VariantCopy(&copy, &object), S_OK);
  EXPECT_EQ(copy.punkVal, &unknown);
  EXPECT_EQ(unknown.refs, 2u) << "a copy holds its own reference";
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  EXPECT_EQ(unknown.refs, 1u) << "clearing releases it";

  VARIANT text = VText(SysAllocString(u"abc"));
  ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
  ASSERT_EQ(copy.vt, VT_BSTR);
  EXPECT_NE(copy.bstrVal, text.bstrVal) << "strings are copied deeply";
  EXPECT_EQ(std::u16string(copy.bstrVal, SysStringLen(copy.bstrVal)), u"abc");
  // Copying over a variant that holds a string frees that string first.
  ASSERT_EQ(VariantCopy(&copy, &object), S_OK);
  // The count is 1 for the local object plus 1 for the new copy. The clear that follows takes it
  // back to 1, which the check on the reference further down relies on.
  EXPECT_EQ(unknown.refs, 2u);
  VariantClear(&copy);
  VariantClear(&text);

  // A reference owns nothing: clearing it leaves the target alone.
  IUnknown* target = &unknown;
  // Here the variant holds the address of a pointer to the object, not a counted pointer, so the
  // count must stay at 1 after the clear.
  VARIANT ref = VEmpty();
  ref.vt = VT_BYREF | VT_UNKNOWN;
  ref.ppunkVal = &target;
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(unknown.refs, 1u);
  EXPECT_EQ(ref.vt, VT_EMPTY);

  // The tag names no known type, so there is no telling what would have to be freed or copied;
  // both calls must refuse it with the same code. At this point copy is empty and the refused copy
  // has nothing to lose.
  VARIANT bad = VEmpty();
  bad.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopy(&copy, &bad), DISP_E_BADVARTYPE);
}

// --- Interface identifiers -------------------------------------------------------

TEST(InterfaceIds, HaveTheirWellKnownValues) {
  // Expected values are spelled out field by field and set against the linked constants, so a
  // wrong digit in one definition is found without comparing a constant to itself.
  struct Case {
    const IID* iid;
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
  };
  // Most of the system interfaces share the tail C0 00 ... 46 and differ only in data1.
  // ISupportErrorInfo and the null identifier do not, so for them every field matters.
  const Case cases[] = {
      {&IID_IUnknown, 0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      {&IID_IDispatch, 0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      {&IID_ITypeInfo, 0x00020401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      {&IID_ITypeLib, 0x00020402, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      {&IID_IClassFactory, 0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      {&IID_IMarshal, 0x00000003, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      {&IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}},
      {&IID_NULL, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The rows have no name; the trace shows data1, in decimal, to tell which identifier failed.
    SCOPED_TRACE(c.data1);
    EXPECT_EQ(c.iid->Data1, c.data1);
    EXPECT_EQ(c.iid->Data2, c.data2);
    EXPECT_EQ(c.iid->Data3, c.data3);
    EXPECT_EQ(std::memcmp(c.iid->Data4, c.data4, 8), 0);
  }
}

// --- Free-threaded marshaler -----------------------------------------------------

TEST(FreeThreadedMarshaler, AggregatesOnTheOuterUnknown) {
  // The outer object begins with one reference, the test's own. From here on two counts are in
  // play: that of outer, which can be read, and the marshaler's own, which shows only in what
  // Release returns on inner.
  CountedUnknown outer;
  IUnknown* inner = nullptr;
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(&outer, &inner), S_OK);
  ASSERT_NE(inner, nullptr);
  // An outer object normally owns its inner one, so a reference back would form a cycle in which
  // neither count reaches zero.
  EXPECT_EQ(outer.refs, 1u) << "the inner object does not hold its outer";

  void* p = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IMarshal, &p), S_OK);
  // IMarshal derives from IUnknown alone, so its pointer can be used as an IUnknown. That is all
  // this test calls on it.
  auto* marshal = static_cast<IUnknown*>(p);
  EXPECT_EQ(outer.refs, 2u) << "the IMarshal handed out counts on the outer object";
  EXPECT_NE(marshal, inner);

  // IMarshal's own IUnknown methods speak for the outer object.
  void* identity = nullptr;
  // COM tells objects apart by the pointer returned for IUnknown, so an aggregated interface has
  // to give the outer object's pointer.
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, &identity), S_OK);
  EXPECT_EQ(identity, &outer);
  EXPECT_EQ(outer.refs, 3u);
  // The count goes from 3 to 4 here. Two releases through marshal and one on outer then return the
  // IMarshal reference, the extra one and the identity, leaving 1.
  marshal->AddRef();
  EXPECT_EQ(outer.refs, 4u);
  marshal->Release();
  marshal->Release();
  outer.Release();
  EXPECT_EQ(outer.refs, 1u);

  // The non-delegating unknown answers for itself, and only IUnknown and IMarshal.
  void* self = nullptr;
  // This reference is counted on the marshaler itself: its count goes from 1 to 2, so the Release
  // below returns 1 and the last one 0.
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &self), S_OK);
  EXPECT_EQ(self, inner);
  EXPECT_EQ(inner->Release(), 1u);
  // Starts as a non-null pointer, so the null seen afterwards must have been written by the
  // refused call.
  void* none = &self;
  EXPECT_EQ(inner->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(inner->QueryInterface(IID_IMarshal, nullptr), E_POINTER);
  // The last reference to the marshaler; neither inner nor marshal may be used after it.
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(outer.refs, 1u);

  // With no place to return the marshaler the call fails up front, and with another code than a
  // null output to QueryInterface.
  EXPECT_EQ(CoCreateFreeThreadedMarshaler(&outer, nullptr), E_INVALIDARG);
}

TEST(FreeThreadedMarshaler, WithoutOuterIsItsOwnIdentity) {
  // Alone, the marshaler has one count for both interfaces. It stands at 1 after creation, 2 with
  // IMarshal and 3 with the identity, so the three releases return 2, 1 and 0 whichever pointer
  // they go through.
  IUnknown* marshaler = nullptr;
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, &marshaler), S_OK);
  void* p = nullptr;
  ASSERT_EQ(marshaler->QueryInterface(IID_IMarshal, &p), S_OK);
  auto* marshal = static_cast<IUnknown*>(p);
  void* identity = nullptr;
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, &identity), S_OK);
  EXPECT_EQ(identity, marshaler);
  EXPECT_EQ(marshal->Release(), 2u);
  EXPECT_EQ(static_cast<IUnknown*>(identity)->Release(), 1u);
  EXPECT_EQ(marshaler->Release(), 0u);
}

// --- Narrow text -----------------------------------------------------------------

TEST(NarrowText, FromWide) {
  struct Case {
    const char* name;
    const OLECHAR* wide;
    std::string narrow;
  };
  // Each array ends in its own 0 because WideToNarrow is given only a pointer and finds the end
  // there. In withNul the 'c' behind the first 0 must not appear in the result.
  const OLECHAR withNul[] = {u'a', u'b', 0, u'c', 0};
  const OLECHAR loneHigh[] = {u'x', 0xD83D, u'y', 0};
  const OLECHAR loneLow[] = {0xDE00, 0};
  const OLECHAR highAtEnd[] = {u'z', 0xD83D, 0};
  // A surrogate without its partner becomes "?", except for U+DC80 to U+DCFF, which stand for the
  // raw bytes 0x80 to 0xFF: U+DCE9 gives the byte E9. U+DC7F and U+DD00 lie just outside that
  // range on either side and so become "?".
  const Case cases[] = {
      {"null", nullptr, ""},
      {"empty", u"", ""},
      {"ascii", u"USER bob", "USER bob"},
      {"stops at NUL", withNul, "ab"},
      {"latin", u"caf\u00e9", "caf\xc3\xa9"},
      {"cjk", u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"lone high", loneHigh, "x?y"},
      {"lone low", loneLow, "?"},
      {"escaped bytes", u"caf\xDCE9 \xDC80\xDCFF", "caf\xe9 \x80\xff"},
      {"not an escaped byte", u"\xDC7F\xDD00", "??"},
      {"high at end", highAtEnd, "z?"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::WideToNarrow(c.wide), c.narrow) << c.name;
}

TEST(NarrowText, ToBstr) {
  struct Case {
    const char* name;
    std::string narrow;
    std::u16string wide;
  };
  // A byte that is not part of valid UTF-8 becomes 0xDC00 plus its value, so FF turns into U+DCFF.
  // The bytes ED B3 A9 would decode to U+DCE9, which WideToNarrow turns into the single byte E9;
  // escaping them one by one keeps the two inputs apart. The length given for "ab\0cd" brings the
  // NUL into the string at all.
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "257 \"/\"", u"257 \"/\""},
      {"latin", "caf\xc3\xa9", u"caf\u00e9"},
      {"four bytes", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"cut at NUL", std::string("ab\0cd", 5), u"ab"},
      {"invalid byte", "a\xff" "b", u"a\xDCFF" "b"},
      {"truncated sequence", "a\xc3", u"a\xDCC3"},
      {"overlong", "\xc0\xaf", u"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xed\xb3\xa9", u"\xDCED\xDCB3\xDCA9"},
  };
  for (const Case& c : cases) {
    BSTR s = platform::NarrowToBstr(c.narrow);
    // Holds for the empty row as well: empty text gives an empty string, not null.
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(std::u16string(s, SysStringLen(s)), c.wide) << c.name;
    SysFreeString(s);
  }
}

// A server's text on a terminal or in a log: its control characters are
// shown, not obeyed.
TEST(NarrowText, ControlCharactersAreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string lines;   // line ends kept
    std::string record;  // one record: nothing kept
  };
  // With line ends kept, CR LF is reduced to LF, while a CR without an LF is shown as \x0d; as one
  // record both bytes are shown. A tab is escaped in either mode. C2 9B is U+009B, a control
  // character, and both of its bytes are shown, but C2 A0 is U+00A0, just past that range, and
  // stays. Backslashes are not doubled, so the result is for reading and cannot be decoded back
  // without doubt.
  const Case kCases[] = {
      {"plain", "257 \"/pub\" is current", "257 \"/pub\" is current", "257 \"/pub\" is current"},
      {"letters beyond ASCII", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"escape sequence", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {"line ends, tab, a lone CR", "a\r\nb\tc\rd\ne\r", "a\nb\\x09c\\x0dd\ne\\x0d",
       "a\\x0d\\x0ab\\x09c\\x0dd\\x0ae\\x0d"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
      {"C1 as UTF-8", "\xc2\x9b" "1m\xc2\x85", "\\xc2\\x9b1m\\xc2\\x85", "\\xc2\\x9b1m\\xc2\\x85"},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      {"bytes that are no UTF-8", "\x9b\xff\xc3", "\\x9b\\xff\\xc3", "\\x9b\\xff\\xc3"},
      {"overlong form of ESC", "\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
      {"backslash stays", "C:\\temp", "C:\\temp", "C:\\temp"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(platform::EscapeControls(c.text, true), c.lines) << c.name;
    EXPECT_EQ(platform::EscapeControls(c.text, false), c.record) << c.name;
  }
}

// Whatever bytes a server sends come back unchanged from the wide text
// they were handed out as.
TEST(NarrowText, ServerBytesSurviveTheRoundTrip) {
  // Starts at 1 because a NUL would end the text. The other 255 values follow in order, which puts
  // stray continuation bytes and lead bytes without continuation next to each other.
  std::string every;
  for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string texts[] = {
      "257 \"/caf\xe9\" is current",  // Latin-1
      "\xc3\xa9t\xe9",                 // valid and not, side by side
      "\xf0\x9f\x98",                  // a sequence cut short
      "\xed\xb3\xa9",                  // a surrogate in UTF-8 form
      "\xf4\x90\x80\x80",              // past U+10FFFF
      every,
  };
  for (const std::string& text : texts) {
    BSTR wide = platform::NarrowToBstr(text);
    ASSERT_NE(wide, nullptr);
    // This works only while both conversions agree on the escape range. In the second text C3 A9
    // travels as one character and the final E9 as U+DCE9, and both come back as the bytes they
    // were.
    EXPECT_EQ(platform::WideToNarrow(wide), text);
    SysFreeString(wide);
  }
}

}  // namespace
