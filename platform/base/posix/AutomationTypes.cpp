// Strings, variants, interface identifiers and the free-threaded marshaler
// for builds without the platform's automation runtime.
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "platform/base/Ascii.h"
#include "platform/base/AutomationTypes.h"

// Builds BSTRs on malloc and supplies variant clearing, copying and conversion on top of them.
// VariantChangeType is the main path: Dereference resolves references to a by-value variant with
// borrowed contents, then a source of the requested type goes to VariantCopy, while another type
// goes through ReadValue and Convert. Convert sends text targets to ToText and numeric ones
// through ToNumber and, for integers, ToRange. The result is built in a local variant and reaches
// the destination last, so a failed conversion leaves the destination as it was. Variants must
// carry a valid tag before they are cleared or overwritten, since the tag decides what is freed or
// released. The marshaler at the end stands apart and shares no state with the conversions.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumConnectionPoints = {0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_NULL = {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---------------------------------------------------------------------------
// BSTR: [uint32 byte count][characters][NUL]

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// A BSTR points at its characters, so the count, which is also the start of the malloc block, lies
// four bytes before it. Passing null here would give a meaningless address; callers test for it
// first.
uint32_t* PrefixOf(BSTR s) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(s) - kPrefix); }

}  // namespace

// Returns a string of exactly ui characters that the caller frees with SysFreeString. A null strIn
// gives ui zero characters to be filled in later, and ui of 0 gives a real, empty string and not
// null.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  // The byte count must fit the 32-bit prefix.
  if (ui > (std::numeric_limits<uint32_t>::max() - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
  // The stored count leaves out both the prefix and the terminator. For ui = 3 and two-byte
  // characters, bytes is 6 and the block is 4 + 6 + 2 = 12 bytes.
  const size_t bytes = static_cast<size_t>(ui) * sizeof(OLECHAR);
  char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t count = static_cast<uint32_t>(bytes);
  std::memcpy(block, &count, kPrefix);
  BSTR s = reinterpret_cast<BSTR>(block + kPrefix);
  if (strIn != nullptr)
    std::memcpy(s, strIn, bytes);
  else
    std::memset(s, 0, bytes);
  // The terminator lets the string be read as an ordinary NUL-terminated one. The characters
  // before it may contain NULs of their own, because the length comes from the prefix.
  s[ui] = 0;
  return s;
}

// Measures up to the first NUL, so text with embedded NULs has to go through SysAllocStringLen
// instead. Null in gives null out, without an allocation.
BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  UINT n = 0;
  while (psz[n] != 0) ++n;
  return SysAllocStringLen(psz, n);
}

// Reads the stored byte count instead of scanning, so embedded NULs are counted. The argument must
// come from the allocators above: an ordinary character pointer has no prefix in front of it.
UINT SysStringLen(BSTR pbstr) {
  if (pbstr == nullptr) return 0;
  return *PrefixOf(pbstr) / sizeof(OLECHAR);
}

void SysFreeString(BSTR bstrString) {
  // The block begins at the prefix, so that address, not the BSTR itself, is what free must
  // receive.
  if (bstrString != nullptr) std::free(PrefixOf(bstrString));
}

// ---------------------------------------------------------------------------
// VARIANT

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return;
  // Zeroing the whole variant, not just the tag, leaves null pointers in the union. Convert relies
  // on this: it sets a string or object tag before it has a value, and a later VariantClear then
  // finds nothing to free. Old contents are overwritten without being released.
  std::memset(pvarg, 0, sizeof(*pvarg));
  pvarg->vt = VT_EMPTY;
}

namespace {

// Types that may appear in a tag, which is more than Convert can handle: currency, date and
// decimal values can be cleared and copied, but changing them to another type is refused.
bool IsKnownBaseType(VARTYPE base) {
  switch (base) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT:
    case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8:
    case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// A by-value variant may not claim to hold a VARIANT.
bool IsValidTag(VARTYPE vt) {
  const VARTYPE base = vt & VT_TYPEMASK;
  // Flag bits other than by-reference and array make the tag invalid, even when its base type is
  // known.
  if ((vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) != 0) return false;
  if (!IsKnownBaseType(base)) return false;
  if (base == VT_VARIANT && (vt & (VT_BYREF | VT_ARRAY)) == 0) return false;
  return true;
}

}  // namespace

// Releases what a by-value variant owns, then makes it empty. With an invalid tag the variant is
// left untouched, since its contents cannot be interpreted.
HRESULT VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  if (!IsValidTag(vt)) return DISP_E_BADVARTYPE;
  // There is no array implementation here, so no array is ever owned.
  if ((vt & VT_ARRAY) != 0 && (vt & VT_BYREF) == 0) return DISP_E_BADVARTYPE;
  // A by-reference variant only borrows its target, so nothing behind the pointer is freed.
  if ((vt & VT_BYREF) == 0) {
    switch (vt) {
      case VT_BSTR:
        SysFreeString(pvarg->bstrVal);
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        // VT_DISPATCH is released through punkVal too: both pointers share the union, and an
        // IDispatch is an IUnknown.
        if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
        break;
      default:
        break;
    }
  }
  pvarg->vt = VT_EMPTY;
  // Wipes the old pointer as well as the tag, so that a stale string or object is not left behind
  // in the union.
  pvarg->llVal = 0;
  return S_OK;
}

// The source tag is checked before the destination is cleared, so an invalid source leaves the
// destination intact. If the string allocation fails later, the destination has already been
// emptied and stays VT_EMPTY.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  // Copying onto itself must stop here, because clearing the destination would free the very
  // contents about to be copied.
  if (pvargDest == pvargSrc) return S_OK;
  const VARTYPE vt = pvargSrc->vt;
  if (!IsValidTag(vt)) return DISP_E_BADVARTYPE;
  if ((vt & VT_ARRAY) != 0 && (vt & VT_BYREF) == 0) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  // The plain copy is enough for numbers and for references, which keep pointing at the same
  // target. Owned strings and objects need the steps below, or both variants would free the same
  // string or release the same reference.
  VARIANT copy = *pvargSrc;
  if (vt == VT_BSTR && pvargSrc->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvargSrc->punkVal != nullptr) {
    pvargSrc->punkVal->AddRef();
  }
  *pvargDest = copy;
  return S_OK;
}

// Reads one value through the pointer in ref and gives out the same type without the by-reference
// flag. Strings and objects are borrowed: they are neither duplicated nor AddRef'd, so out must
// not be cleared. The pointer must not be null, which Dereference checks beforehand. On false, out
// is unchanged.
bool platform::CopyReferenced(const VARIANT& ref, VARIANT& out) {
  const VARIANT* src = &ref;
  VARIANT value;
  VariantInit(&value);
  value.vt = ref.vt & VT_TYPEMASK;
  switch (value.vt) {
    case VT_I1: value.cVal = *src->pcVal; break;
    case VT_UI1: value.bVal = *src->pbVal; break;
    case VT_I2: value.iVal = *src->piVal; break;
    case VT_UI2: value.uiVal = *src->puiVal; break;
    case VT_BOOL: value.boolVal = *src->pboolVal; break;
    case VT_I4: value.lVal = *src->plVal; break;
    case VT_UI4: value.ulVal = *src->pulVal; break;
    case VT_INT: value.intVal = *src->pintVal; break;
    case VT_UINT: value.uintVal = *src->puintVal; break;
    case VT_ERROR: value.scode = *src->pscode; break;
    case VT_R4: value.fltVal = *src->pfltVal; break;
    case VT_R8: value.dblVal = *src->pdblVal; break;
    case VT_DATE: value.date = *src->pdate; break;
    // Currency is carried as its raw 64-bit integer, so it shares the read with VT_I8; the tag set
    // above still tells them apart.
    case VT_I8: case VT_CY: value.llVal = *src->pllVal; break;
    case VT_UI8: value.ullVal = *src->pullVal; break;
    case VT_BSTR: value.bstrVal = *src->pbstrVal; break;
    case VT_UNKNOWN: value.punkVal = *src->ppunkVal; break;
    case VT_DISPATCH: value.pdispVal = *src->ppdispVal; break;
    default: return false;
  }
  out = value;
  return true;
}

namespace {

// A source value reduced to one of a few kinds the conversions work on.
struct Value {
  // Tells which of the fields below holds the value; the others keep their defaults. After
  // ToNumber succeeds, the kind is Signed, Unsigned or Real, and the range and double helpers
  // count on that.
  enum Kind { Empty, Null, Signed, Unsigned, Real, Bool, Text, Object, Error, Unsupported } kind = Unsupported;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  BSTR text = nullptr;        // borrowed
  IUnknown* object = nullptr;  // borrowed
};

// Follows references: the by-value variant that src stands for, its
// contents borrowed (a VT_BYREF|VT_VARIANT leads to another variant, which
// is followed in turn).
HRESULT Dereference(const VARIANT* src, VARIANT& out, int depth = 0) {
  const VARTYPE vt = src->vt;
  if (!IsValidTag(vt)) return DISP_E_BADVARTYPE;
  if ((vt & VT_ARRAY) != 0) return DISP_E_TYPEMISMATCH;
  if ((vt & VT_BYREF) == 0) {
    out = *src;
    return S_OK;
  }
  if (src->byref == nullptr) return E_INVALIDARG;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (base == VT_VARIANT) {
    // Limits the chain, which also ends a variant that refers to itself. Depths 0 to 8 may each
    // follow one more variant reference, so nine are followed and a tenth gives a type mismatch.
    if (depth > 8) return DISP_E_TYPEMISMATCH;
    return Dereference(src->pvarVal, out, depth + 1);
  }
  VariantInit(&out);
  // Decimal and the like: not supported.
  return platform::CopyReferenced(*src, out) ? S_OK : DISP_E_TYPEMISMATCH;
}

// Expects the by-value variant that Dereference produces; a tag with the by-reference flag would
// end up as Unsupported. Text and object pointers stay owned by the source.
Value ReadValue(const VARIANT& v) {
  Value out;
  switch (v.vt) {
    case VT_EMPTY: out.kind = Value::Empty; break;
    case VT_NULL: out.kind = Value::Null; break;
    case VT_ERROR: out.kind = Value::Error; break;
    // Plain char is unsigned on some processors; the cast makes the byte 0xFF read as -1 there
    // too.
    case VT_I1: out.kind = Value::Signed; out.i = static_cast<signed char>(v.cVal); break;
    case VT_I2: out.kind = Value::Signed; out.i = v.iVal; break;
    case VT_I4: out.kind = Value::Signed; out.i = v.lVal; break;
    case VT_INT: out.kind = Value::Signed; out.i = v.intVal; break;
    case VT_I8: out.kind = Value::Signed; out.i = v.llVal; break;
    case VT_UI1: out.kind = Value::Unsigned; out.u = v.bVal; break;
    case VT_UI2: out.kind = Value::Unsigned; out.u = v.uiVal; break;
    case VT_UI4: out.kind = Value::Unsigned; out.u = v.ulVal; break;
    case VT_UINT: out.kind = Value::Unsigned; out.u = v.uintVal; break;
    case VT_UI8: out.kind = Value::Unsigned; out.u = v.ullVal; break;
    case VT_R4: out.kind = Value::Real; out.d = v.fltVal; break;
    case VT_R8: out.kind = Value::Real; out.d = v.dblVal; break;
    case VT_BOOL: out.kind = Value::Bool; out.b = v.boolVal != 0; break;
    case VT_BSTR: out.kind = Value::Text; out.text = v.bstrVal; break;
    case VT_UNKNOWN:
    case VT_DISPATCH: out.kind = Value::Object; out.object = v.punkVal; break;
    default: out.kind = Value::Unsupported; break;  // currency, date, decimal
  }
  return out;
}

// Round half to even, as the integer conversions of the runtime do.
double RoundHalfEven(double x) {
  // floor goes downwards for negative values as well, so diff lies between 0 and 1 for finite
  // input. 2.5 has lower 2, which is even, and gives 2; 3.5 gives 4; -2.5 has lower -3, which is
  // odd, and gives -2. Infinity and NaN come out still not finite, and ToRange then refuses them.
  const double lower = std::floor(x);
  const double diff = x - lower;
  if (diff < 0.5) return lower;
  if (diff > 0.5) return lower + 1;
  // Halving is exact, so this tests evenness without fmod (and libm).
  return std::floor(lower / 2) * 2 == lower ? lower : lower + 1;
}

bool IsBlank(OLECHAR c) { return c == u' ' || c == u'\t'; }

// Parses a decimal number: blanks, sign, digits, an optional fraction and
// exponent, blanks. Integers without fraction or exponent stay exact.
HRESULT ParseNumber(BSTR text, Value& out) {
  std::string ascii;
  const UINT n = SysStringLen(text);
  UINT i = 0;
  while (i < n && IsBlank(text[i])) ++i;
  UINT end = n;
  while (end > i && IsBlank(text[end - 1])) --end;
  // A null, empty or blank string is a type mismatch, unlike VT_EMPTY, which ToNumber turns into
  // 0.
  if (i == end) return DISP_E_TYPEMISMATCH;
  for (UINT k = i; k < end; ++k) {
    const OLECHAR c = text[k];
    // Characters beyond ASCII are refused before the narrowing, which could otherwise turn a
    // foreign character into a digit.
    if (c > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii.push_back(static_cast<char>(c));
  }
  // Grammar check by hand: strtod alone would take "inf", "nan" and hex.
  size_t p = 0;
  if (ascii[p] == '+' || ascii[p] == '-') ++p;
  size_t digits = 0;
  while (p < ascii.size() && ascii[p] >= '0' && ascii[p] <= '9') ++p, ++digits;
  bool integral = true;
  if (p < ascii.size() && ascii[p] == '.') {
    integral = false;
    ++p;
    while (p < ascii.size() && ascii[p] >= '0' && ascii[p] <= '9') ++p, ++digits;
  }
  // digits counts both sides of the point, so "5." and ".5" pass while ".", "+" and "-" fail.
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  if (p < ascii.size() && (ascii[p] == 'e' || ascii[p] == 'E')) {
    integral = false;
    ++p;
    if (p < ascii.size() && (ascii[p] == '+' || ascii[p] == '-')) ++p;
    size_t expDigits = 0;
    while (p < ascii.size() && ascii[p] >= '0' && ascii[p] <= '9') ++p, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  // The whole trimmed text must have been used up: "12abc" and "1 2" stop early, and so does
  // "0x10", at the x.
  if (p != ascii.size()) return DISP_E_TYPEMISMATCH;

  if (integral) {
    errno = 0;
    char* stop = nullptr;
    // The sign picks the parser, so both ends of the 64-bit ranges stay exact:
    // -9223372036854775808 fits the signed one and 18446744073709551615 the unsigned one. A double
    // has 53 bits of precision and would round the latter. errno, zeroed above, reveals a number
    // that does not fit.
    if (ascii[0] == '-') {
      const long long v = std::strtoll(ascii.c_str(), &stop, 10);
      if (errno == 0) {
        out.kind = Value::Signed;
        out.i = v;
        return S_OK;
      }
    } else {
      const unsigned long long v = std::strtoull(ascii.c_str(), &stop, 10);
      if (errno == 0) {
        out.kind = Value::Unsigned;
        out.u = v;
        return S_OK;
      }
    }
    // Too long for 64 bits: fall through to a real, which overflows later.
  }
  errno = 0;
  out.kind = Value::Real;
  out.d = std::strtod(ascii.c_str(), nullptr);
  return S_OK;
}

// Reduces a value to an exact integer (signed or unsigned) or a real.
HRESULT ToNumber(const Value& v, Value& num) {
  switch (v.kind) {
    case Value::Empty: num.kind = Value::Signed; num.i = 0; return S_OK;
    case Value::Signed: case Value::Unsigned: case Value::Real: num = v; return S_OK;
    // True counts as -1, whatever nonzero value the source held. It therefore converts to -1 in
    // signed and real types and overflows in unsigned ones.
    case Value::Bool: num.kind = Value::Signed; num.i = v.b ? -1 : 0; return S_OK;
    case Value::Text: return ParseNumber(v.text, num);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// The value as an integer within [lo, hi]; reals rounded half to even.
HRESULT ToRange(const Value& num, int64_t lo, uint64_t hi, bool& negative, uint64_t& magnitude) {
  // Gives sign and magnitude separately, because no single 64-bit type spans both INT64_MIN and
  // UINT64_MAX. lo and hi are inclusive.
  if (num.kind == Value::Signed) {
    if (num.i < lo) return DISP_E_OVERFLOW;
    // The sign test comes before the cast, which would turn a negative number into a huge unsigned
    // one and report an overflow for a value that is in range.
    if (num.i >= 0 && static_cast<uint64_t>(num.i) > hi) return DISP_E_OVERFLOW;
    negative = num.i < 0;
    // Subtracting in unsigned arithmetic also works for INT64_MIN, whose positive counterpart does
    // not fit int64_t. For -5 the magnitude is 5.
    magnitude = negative ? 0 - static_cast<uint64_t>(num.i) : static_cast<uint64_t>(num.i);
    return S_OK;
  }
  if (num.kind == Value::Unsigned) {
    if (num.u > hi) return DISP_E_OVERFLOW;
    negative = false;
    magnitude = num.u;
    return S_OK;
  }
  // Rounding precedes the range checks, so the rounded value decides. For VT_UI1, 254.5 rounds to
  // 254 and fits, while 255.5 rounds to 256 and overflows.
  const double r = RoundHalfEven(num.d);
  if (!std::isfinite(r)) return DISP_E_OVERFLOW;
  // 2^64 and -2^63 are exact doubles, so these bounds are safe.
  if (r < static_cast<double>(lo) || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
  negative = r < 0;
  magnitude = negative ? static_cast<uint64_t>(-(r + 1)) + 1 : static_cast<uint64_t>(r);
  if (!negative && magnitude > hi) return DISP_E_OVERFLOW;
  if (negative && lo >= 0 && magnitude != 0) return DISP_E_OVERFLOW;
  return S_OK;
}

// Runs ToRange and offers the result in both forms: signed targets take outSigned, unsigned ones
// outUnsigned. On failure neither output is written.
HRESULT ToInteger(const Value& num, int64_t lo, uint64_t hi, int64_t& outSigned, uint64_t& outUnsigned) {
  bool negative = false;
  uint64_t magnitude = 0;
  const HRESULT hr = ToRange(num, lo, hi, negative, magnitude);
  if (FAILED(hr)) return hr;
  outUnsigned = magnitude;
  // Negating as unsigned wraps to the two's complement pattern: a magnitude of 5 becomes 2^64 - 5,
  // which reads as -5 when signed.
  outSigned = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return S_OK;
}

// Takes a number already reduced by ToNumber; another kind would silently return the default in d.
// 64-bit integers above 2^53 may be rounded.
double ToDouble(const Value& num) {
  if (num.kind == Value::Signed) return static_cast<double>(num.i);
  if (num.kind == Value::Unsigned) return static_cast<double>(num.u);
  return num.d;
}

// Widens byte by byte, which is correct for ASCII alone. ToText passes it formatted numbers and
// the boolean words.
BSTR AllocAscii(const std::string& s) {
  std::u16string wide(s.begin(), s.end());
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// On success the caller owns out. VT_EMPTY becomes an empty string, not null, so a null out
// afterwards means that memory ran out. sourceType is needed because Value stores both float sizes
// as a double.
HRESULT ToText(const Value& v, USHORT flags, VARTYPE sourceType, BSTR& out) {
  std::string s;
  char buffer[64];
  switch (v.kind) {
    case Value::Empty: break;
    case Value::Text:
      out = SysAllocStringLen(v.text, SysStringLen(v.text));
      return out != nullptr ? S_OK : E_OUTOFMEMORY;
    case Value::Signed: s = std::to_string(v.i); break;
    case Value::Unsigned: s = std::to_string(v.u); break;
    case Value::Bool:
      // Without the flag a boolean becomes its numeric text, matching the -1 and 0 that ToNumber
      // gives.
      s = (flags & VARIANT_ALPHABOOL) != 0 ? (v.b ? "True" : "False") : (v.b ? "-1" : "0");
      break;
    case Value::Real:
      if (!std::isfinite(v.d)) return DISP_E_OVERFLOW;
      // Seven digits hide the noise of widening a float: 0.1 held as VT_R4 prints as 0.1, where
      // fifteen digits would show 0.100000001490116.
      std::snprintf(buffer, sizeof(buffer), sourceType == VT_R4 ? "%.7G" : "%.15G", v.d);
      s = buffer;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  out = AllocAscii(s);
  return out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Fills result with an owned value of type vt. The caller has already turned away null, error and
// unsupported sources. The tag is set before the value, so result is meaningful only when the
// return value is a success.
HRESULT Convert(const Value& v, VARTYPE sourceType, USHORT flags, VARTYPE vt, VARIANT& result) {
  VariantInit(&result);
  result.vt = vt;
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_BSTR) return ToText(v, flags, sourceType, result.bstrVal);
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (v.kind != Value::Object || v.object == nullptr) return DISP_E_TYPEMISMATCH;
    void* p = nullptr;
    const HRESULT hr = v.object->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
    // A successful QueryInterface has already added a reference, which result now owns; no further
    // AddRef is needed. Any failure is reported as a type mismatch instead of the object's own
    // code.
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    result.punkVal = static_cast<IUnknown*>(p);
    return S_OK;
  }

  Value num;
  // The words must be tried before ToNumber, whose parser refuses letters. Other text still goes
  // there, so "2" becomes VARIANT_TRUE and "yes" is a type mismatch.
  if (vt == VT_BOOL && v.kind == Value::Text) {
    if (platform::SameNoCase(std::u16string_view(v.text, SysStringLen(v.text)), "true")) {
      result.boolVal = VARIANT_TRUE;
      return S_OK;
    }
    if (platform::SameNoCase(std::u16string_view(v.text, SysStringLen(v.text)), "false")) {
      result.boolVal = VARIANT_FALSE;
      return S_OK;
    }
  }
  HRESULT hr = ToNumber(v, num);
  if (FAILED(hr)) return hr;

  int64_t s = 0;
  uint64_t u = 0;
  switch (vt) {
    case VT_BOOL:
      result.boolVal = ToDouble(num) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_R8:
      result.dblVal = ToDouble(num);
      return S_OK;
    case VT_R4: {
      const double d = ToDouble(num);
      // A finite value too large for a float, such as 1e39, is an overflow, while an infinity
      // passes through and stays infinite.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      result.fltVal = static_cast<float>(d);
      return S_OK;
    }
    case VT_I1:
      // The integer cases share one pattern: the type's limits go to ToInteger and the matching
      // output is stored. After a failure s and u are still 0, so a zero is stored, and hr tells
      // the caller to discard it.
      hr = ToInteger(num, INT8_MIN, INT8_MAX, s, u);
      result.cVal = static_cast<CHAR>(s);
      return hr;
    case VT_I2:
      hr = ToInteger(num, INT16_MIN, INT16_MAX, s, u);
      result.iVal = static_cast<SHORT>(s);
      return hr;
    case VT_I4:
    case VT_INT:
      hr = ToInteger(num, INT32_MIN, INT32_MAX, s, u);
      result.lVal = static_cast<LONG>(s);
      return hr;
    case VT_I8:
      hr = ToInteger(num, INT64_MIN, INT64_MAX, s, u);
      result.llVal = s;
      return hr;
    case VT_UI1:
      hr = ToInteger(num, 0, UINT8_MAX, s, u);
      result.bVal = static_cast<BYTE>(u);
      return hr;
    case VT_UI2:
      hr = ToInteger(num, 0, UINT16_MAX, s, u);
      result.uiVal = static_cast<USHORT>(u);
      return hr;
    case VT_UI4:
    case VT_UINT:
      hr = ToInteger(num, 0, UINT32_MAX, s, u);
      result.ulVal = static_cast<ULONG>(u);
      return hr;
    case VT_UI8:
      hr = ToInteger(num, 0, UINT64_MAX, s, u);
      result.ullVal = u;
      return hr;
    // Known types without a conversion end here: VT_NULL, VT_ERROR, currency, date and decimal can
    // be requested only when the source already has that type.
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

// Source and destination may be the same variant. Only by-value target types are accepted.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
  if ((vt & (VT_BYREF | VT_ARRAY)) != 0 || !IsKnownBaseType(vt) || vt == VT_VARIANT) return DISP_E_BADVARTYPE;

  // Holds borrowed contents after Dereference, so it must not be cleared: its string or object
  // still belongs to the caller's variant.
  VARIANT source;
  HRESULT hr = Dereference(pvarSrc, source);
  if (FAILED(hr)) return hr;

  VARIANT result;
  VariantInit(&result);
  if (source.vt == vt) {
    // The copy duplicates the string or adds a reference, so the result survives clearing the
    // destination even if that was the source.
    hr = VariantCopy(&result, &source);  // same type, VT_NULL and VT_ERROR included
  } else {
    const Value v = ReadValue(source);
    hr = (v.kind == Value::Null || v.kind == Value::Error || v.kind == Value::Unsupported)
             ? DISP_E_TYPEMISMATCH
             : Convert(v, source.vt, wFlags, vt, result);
  }
  // result is either still zeroed behind its tag or holds something it owns, so clearing it fits
  // both cases.
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // Only now may the destination change; it may be the source itself.
  hr = VariantClear(pvargDest);
  // A destination with an invalid tag cannot be cleared. It is left alone, and the finished result
  // is released here instead of leaking.
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Free-threaded marshaler: only an aggregatable identity here, since calls
// never cross processes. Its IMarshal delegates to the outer unknown.

namespace {

// Has two identities: its own IUnknown, which counts references and controls its lifetime, and an
// IMarshal whose IUnknown calls go to the outer object. An outer object keeps the first to own the
// marshaler and asks it for the second when a client wants IMarshal.
class FreeThreadedMarshaler final : public IUnknown {
 public:
  // Without an outer object the marshaler acts as its own, so the delegating calls return to its
  // own count.
  explicit FreeThreadedMarshaler(IUnknown* outer) : m_marshal(outer != nullptr ? outer : this) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
    } else if (riid == IID_IMarshal) {
      *ppv = static_cast<IMarshal*>(&m_marshal);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    // The reference is added through the pointer being handed out, so for IMarshal it lands on the
    // outer object's count, the same one the client's later Release will lower.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The acquire-release order makes other threads' earlier work on the object visible to the one
    // that deletes it. The count is kept in left because the member is gone after the delete.
    const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  struct Delegating final : IMarshal {
    explicit Delegating(IUnknown* outer) : m_outer(outer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      return m_outer->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }
    // Counting it would form a cycle in which the outer object and the marshaler keep each other
    // alive. The outer object must therefore outlive this pointer.
    IUnknown* m_outer;  // not counted: the outer object owns us
  };

  Delegating m_marshal;
  // Starts at one: that first reference belongs to whoever called CoCreateFreeThreadedMarshaler,
  // which adds none itself.
  std::atomic<ULONG> m_refs{1};
};

}  // namespace

// Returns the marshaler's own IUnknown, not the outer one, and the caller must release it. The
// output is set to null before the allocation, so it is defined on failure too.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal) {
  if (ppunkMarshal == nullptr) return E_INVALIDARG;
  *ppunkMarshal = nullptr;
  auto* marshaler = new (std::nothrow) FreeThreadedMarshaler(punkOuter);
  if (marshaler == nullptr) return E_OUTOFMEMORY;
  *ppunkMarshal = marshaler;
  return S_OK;
}
