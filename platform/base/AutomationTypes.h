// The automation types the object and the server speak: BSTR, VARIANT,
// HRESULT, GUID and the COM interfaces. On Windows they are the platform's
// own; elsewhere this header defines the same names with the same layout
// rules and type tags, so the code above this layer is identical on both.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <objbase.h>
// Connection points, class information and their CONNECT_E_ results.
#include <ocidl.h>
#include <olectl.h>
// The interface and the platform layer use these names for their own
// members; the header macros would rename them to the ...A variants in some
// translation units and not in others.
#undef GetCurrentDirectory
#undef SetCurrentDirectory
#undef ReplaceFile

#else  // our own runtime

#include <cstddef>
#include <cstdint>
#include <cstring>

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef DISPID MEMBERID;
typedef int32_t BOOL;
typedef double DATE;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef short VARIANT_BOOL;
typedef uint16_t VARTYPE;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define MAKE_HR(x) (static_cast<HRESULT>(static_cast<uint32_t>(x)))

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MAKE_HR(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MAKE_HR(0x80004002u);
constexpr HRESULT E_POINTER = MAKE_HR(0x80004003u);
constexpr HRESULT E_FAIL = MAKE_HR(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MAKE_HR(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = MAKE_HR(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MAKE_HR(0x80070057u);
constexpr HRESULT E_ACCESSDENIED = MAKE_HR(0x80070005u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MAKE_HR(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MAKE_HR(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MAKE_HR(0x80040154u);
constexpr HRESULT REGDB_E_READREGDB = MAKE_HR(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = MAKE_HR(0x80040151u);
constexpr HRESULT REGDB_E_KEYMISSING = MAKE_HR(0x80040152u);
constexpr HRESULT CO_E_CLASSSTRING = MAKE_HR(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = MAKE_HR(0x8004015Fu);
constexpr HRESULT CO_E_ERRORINDLL = MAKE_HR(0x800401F9u);
constexpr HRESULT SELFREG_E_TYPELIB = MAKE_HR(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = MAKE_HR(0x80040201u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MAKE_HR(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MAKE_HR(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MAKE_HR(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MAKE_HR(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MAKE_HR(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = MAKE_HR(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = MAKE_HR(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = MAKE_HR(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MAKE_HR(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = MAKE_HR(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MAKE_HR(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MAKE_HR(0x8002000Fu);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MAKE_HR(0x8002802Bu);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MAKE_HR(0x8002801Du);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MAKE_HR(0x80029C4Au);

enum VARENUM : uint16_t {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5,
  VT_CY = 6, VT_DATE = 7, VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10,
  VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13, VT_DECIMAL = 14,
  VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
  VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25,
  VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_TYPEMASK = 0x0FFF
};

// VariantChangeType flags
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

struct SAFEARRAY;
struct IDispatch;
struct IUnknown;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    void* byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
  };
};
typedef VARIANT VARIANTARG;

// Accessors as the platform's headers spell them.
#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_I4(X) ((X)->lVal)
#define V_BSTR(X) ((X)->bstrVal)

struct DISPPARAMS {
  VARIANTARG* rgvarg;      // arguments in reverse order
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// Interfaces. Destructors are protected: objects go away through Release.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct ITypeInfo;

struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                  LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};

// The part of a type description that late binding uses.
struct ITypeInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(void* pvInstance, MEMBERID memid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;

 protected:
  ~ITypeLib() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Marshaling does not cross processes here; the interface exists so that the
// free-threaded marshaler can be aggregated and asked for it.
struct IMarshal : IUnknown {
 protected:
  ~IMarshal() = default;
};

// Connection points: a container of outgoing interfaces, one point per
// interface, sinks advised on a point by cookie.
struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) = 0;

 protected:
  ~IEnumConnections() = default;
};

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** ppEnum) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// How a script host finds a class's description and its event interface.
struct IProvideClassInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ppTI) = 0;

 protected:
  ~IProvideClassInfo() = default;
};

constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

struct IProvideClassInfo2 : IProvideClassInfo {
  virtual HRESULT STDMETHODCALLTYPE GetGUID(DWORD dwGuidKind, GUID* pGUID) = 0;

 protected:
  ~IProvideClassInfo2() = default;
};

constexpr HRESULT CONNECT_E_NOCONNECTION = MAKE_HR(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MAKE_HR(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MAKE_HR(0x80040202u);

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_ITypeInfo;
extern const IID IID_ITypeLib;
extern const IID IID_IClassFactory;
extern const IID IID_IMarshal;
extern const IID IID_ISupportErrorInfo;
extern const IID IID_NULL;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IEnumConnectionPoints;
extern const IID IID_IEnumConnections;
extern const IID IID_IProvideClassInfo;
extern const IID IID_IProvideClassInfo2;

// Strings: length-prefixed UTF-16. The 32-bit byte count sits just before
// the characters, which are followed by a NUL.
BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
UINT SysStringLen(BSTR pbstr);
void SysFreeString(BSTR bstrString);

void VariantInit(VARIANTARG* pvarg);
HRESULT VariantClear(VARIANTARG* pvarg);
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);

namespace platform {
// The value a by-reference variant of a simple type (not VT_VARIANT, not
// an array) points at, as a by-value variant of its base type, its contents
// borrowed; false, out untouched, for any other type.
bool CopyReferenced(const VARIANT& ref, VARIANT& out);
}  // namespace platform

#endif  // !_WIN32

#if !defined(_WIN32)
// An aggregatable inner object that answers IMarshal for the outer object.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal);
#endif
