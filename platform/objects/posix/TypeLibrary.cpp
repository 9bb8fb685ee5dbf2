// A type library over a constant table, and the late-bound dispatcher of
// its type descriptions.
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/base/Ascii.h"
#include "platform/module/ModuleLocks.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/objects/posix/TypeLibraryTable.h"

namespace platform {
namespace {

// Compares a caller's wide name with a table name (ASCII) without regard to
// letter case.
bool SameName(const OLECHAR* wide, const char* narrow) { return SameNoCase(std::u16string_view(wide), narrow); }

BSTR AsciiToBstr(const char* text) {
  std::u16string wide;
  for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<OLECHAR>(static_cast<unsigned char>(*p)));
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// The by-value variant an argument stands for: references are followed, the
// contents borrowed from the caller.
VARIANT Followed(const VARIANT& arg) {
  const VARIANT* v = &arg;
  for (int depth = 0; v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr && depth < 8; ++depth) v = v->pvarVal;
  VARIANT out = *v;
  if ((v->vt & VT_BYREF) == 0 || (v->vt & VT_ARRAY) != 0 || v->byref == nullptr) return out;
  // Any other type is left as given.
  return platform::CopyReferenced(*v, out) ? out : *v;
}

bool IsSkipMarker(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// The argument vector handed to an invoker; frees what it converted or
// defaulted, never what it borrowed.
class Arguments {
 public:
  explicit Arguments(size_t count) : m_values(count), m_owned(count, false) {
    for (VARIANT& v : m_values) VariantInit(&v);
  }
  ~Arguments() {
    for (size_t i = 0; i < m_values.size(); ++i)
      if (m_owned[i]) VariantClear(&m_values[i]);
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  VARIANT& operator[](size_t i) { return m_values[i]; }
  void Own(size_t i) { m_owned[i] = true; }
  VARIANT* data() { return m_values.data(); }

 private:
  std::vector<VARIANT> m_values;
  std::vector<bool> m_owned;
};

std::atomic<void (*)()> g_lockModule{nullptr};
std::atomic<void (*)()> g_unlockModule{nullptr};

void LockModule() {
  if (auto lock = g_lockModule.load()) lock();
}
void UnlockModule() {
  if (auto unlock = g_unlockModule.load()) unlock();
}

// The references to one object, split into those held inside the module
// (one table object holding another, the module's cache) and all others.
// Only the others hold the module: it is locked once while there is one.
// Both counts share one atomic word, so every change sees both exactly.
class ModuleCounted {
 public:
  ModuleCounted() { LockModule(); }  // created with one outside reference
  ModuleCounted(const ModuleCounted&) = delete;
  ModuleCounted& operator=(const ModuleCounted&) = delete;

  ULONG AddOutside() {
    const uint64_t before = m_count.fetch_add(1);
    if (Outside(before) == 0) LockModule();
    return Outside(before) + 1;
  }
  ULONG ReleaseOutside() {
    const uint64_t before = m_count.fetch_sub(1);
    if (Outside(before) == 1) UnlockModule();
    if (before == 1) delete this;
    return Outside(before) - 1;
  }
  void AddInside() { m_count.fetch_add(kInside); }
  void ReleaseInside() {
    if (m_count.fetch_sub(kInside) == kInside) delete this;
  }
  void OutsideToInside() {
    if (Outside(m_count.fetch_add(kInside - 1)) == 1) UnlockModule();
  }
  void InsideToOutside() {
    if (Outside(m_count.fetch_sub(kInside - 1)) == 0) LockModule();
  }

 protected:
  virtual ~ModuleCounted() = default;

 private:
  static constexpr uint64_t kInside = uint64_t{1} << 32;
  static ULONG Outside(uint64_t count) { return static_cast<ULONG>(count & 0xFFFFFFFFu); }
  std::atomic<uint64_t> m_count{1};
};

// One interface besides IUnknown; the last reference deletes the object.
template <class Interface, const IID& kIid>
class CountedObject : public Interface, public ModuleCounted {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != kIid) return E_NOINTERFACE;
    *ppv = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddOutside(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseOutside(); }
};

class TableTypeInfo final : public CountedObject<ITypeInfo, IID_ITypeInfo> {
 public:
  TableTypeInfo(ITypeLib* library, const InterfaceDescription* description)
      : m_library(library), m_description(description) {
    Inside(m_library)->AddInside();
  }


  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
  HRESULT STDMETHODCALLTYPE Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  ~TableTypeInfo() override { Inside(m_library)->ReleaseInside(); }
  static ModuleCounted* Inside(ITypeLib* library) { return dynamic_cast<ModuleCounted*>(library); }
  // The member that memid names for this kind of call: a put for a
  // property put, else a method or a property get as the flags allow.
  // Members of the base interfaces count as the derived one's own.
  const MemberDescription* FindMember(MEMBERID memid, WORD wFlags) const {
    const bool put = (wFlags & DISPATCH_PROPERTYPUT) != 0;
    for (const InterfaceDescription* itf = m_description; itf != nullptr; itf = itf->base) {
      for (const MemberDescription& m : itf->members) {
        if (m.dispid != memid) continue;
        const bool wanted = m.kind == MemberKind::PropertyPut ? put
                            : m.kind == MemberKind::Method   ? !put && (wFlags & DISPATCH_METHOD) != 0
                                                             : !put && (wFlags & DISPATCH_PROPERTYGET) != 0;
        if (wanted) return &m;
      }
    }
    return nullptr;
  }
  // *memberResult: the member's own HRESULT once it was called.
  HRESULT Dispatch(const MemberDescription& member, IDispatch* target, const DISPPARAMS& params, VARIANT* result,
                   UINT* puArgErr, HRESULT* memberResult) const;

  ITypeLib* m_library;  // counted: the table lives as long as the library
  // Null for a class's description: it has no members to look up or call.
  const InterfaceDescription* m_description;
};

HRESULT TableTypeInfo::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if (rgszNames == nullptr || pMemId == nullptr || cNames == 0) return E_INVALIDARG;
  for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
  if (rgszNames[0] == nullptr) return DISP_E_UNKNOWNNAME;
  // A property's get and put share the name: parameter names are looked
  // up in all members of that name.
  std::vector<const MemberDescription*> named;
  for (const InterfaceDescription* itf = m_description; itf != nullptr; itf = itf->base)
    for (const MemberDescription& m : itf->members)
      if (SameName(rgszNames[0], m.name)) named.push_back(&m);
  if (named.empty()) return DISP_E_UNKNOWNNAME;
  pMemId[0] = named.front()->dispid;
  HRESULT hr = S_OK;
  // Parameter names: their DISPIDs are their positions.
  for (UINT i = 1; i < cNames; ++i) {
    for (const MemberDescription* member : named) {
      for (size_t p = 0; p < member->params.size() && pMemId[i] == DISPID_UNKNOWN; ++p)
        if (rgszNames[i] != nullptr && SameName(rgszNames[i], member->params[p].name))
          pMemId[i] = static_cast<MEMBERID>(p);
    }
    if (pMemId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TableTypeInfo::Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                              VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (pvInstance == nullptr) return E_INVALIDARG;
  const MemberDescription* member = FindMember(memid, wFlags);
  // A dispinterface's members are implemented by sinks: nothing here to call.
  if (member == nullptr || member->invoke == nullptr) return DISP_E_MEMBERNOTFOUND;

  DISPPARAMS none{nullptr, nullptr, 0, 0};
  DISPPARAMS params = pDispParams != nullptr ? *pDispParams : none;
  if (params.cNamedArgs > params.cArgs || (params.cArgs != 0 && params.rgvarg == nullptr) ||
      (params.cNamedArgs != 0 && params.rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  if (member->kind == MemberKind::PropertyPut) {
    // The new value comes as the one argument named DISPID_PROPERTYPUT;
    // from there on it is the put's one positional parameter.
    if (params.cNamedArgs != 1 || params.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      if (puArgErr != nullptr) *puArgErr = 0;
      return params.cArgs == 0 ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTFOUND;
    }
    params.cNamedArgs = 0;
    params.rgdispidNamedArgs = nullptr;
  }
  if (pVarResult != nullptr) VariantInit(pVarResult);
  HRESULT memberResult = S_OK;
  HRESULT hr;
  try {
    hr = Dispatch(*member, static_cast<IDispatch*>(pvInstance), params, pVarResult, puArgErr, &memberResult);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // A member that fails (a refused property value, say) is reported as an
  // exception carrying its HRESULT, as the platform's dispatcher does.
  if (FAILED(memberResult)) {
    if (pExcepInfo != nullptr) {
      *pExcepInfo = EXCEPINFO{};
      pExcepInfo->scode = memberResult;
    }
    return DISP_E_EXCEPTION;
  }
  return hr;
}

HRESULT TableTypeInfo::Dispatch(const MemberDescription& member, IDispatch* target, const DISPPARAMS& params,
                                VARIANT* pVarResult, UINT* puArgErr, HRESULT* memberResult) const {
  const size_t count = member.params.size();
  if (params.cArgs > count) return DISP_E_BADPARAMCOUNT;
  auto fail = [puArgErr](HRESULT hr, size_t index) {
    if (puArgErr != nullptr) *puArgErr = static_cast<UINT>(index);
    return hr;
  };

  // Where each parameter's argument sits in rgvarg (which is in reverse
  // order, named arguments first), or -1 when not given.
  std::vector<long> slot(count, -1);
  const UINT positional = params.cArgs - params.cNamedArgs;
  for (UINT j = 0; j < positional; ++j) slot[j] = static_cast<long>(params.cArgs - 1 - j);
  for (UINT i = 0; i < params.cNamedArgs; ++i) {
    const DISPID id = params.rgdispidNamedArgs[i];
    if (id < 0 || static_cast<size_t>(id) >= count || slot[static_cast<size_t>(id)] != -1)
      return fail(DISP_E_PARAMNOTFOUND, i);
    slot[static_cast<size_t>(id)] = static_cast<long>(i);
  }

  Arguments args(count);
  for (size_t p = 0; p < count; ++p) {
    const ParamDescription& param = member.params[p];
    const bool given = slot[p] >= 0;
    const VARIANT value = given ? Followed(params.rgvarg[slot[p]]) : VARIANT{};
    if (!given || IsSkipMarker(value)) {
      if (!param.optional) return given ? fail(DISP_E_PARAMNOTOPTIONAL, static_cast<size_t>(slot[p])) : DISP_E_BADPARAMCOUNT;
      if (param.defaultType == VT_BSTR) {
        args[p].vt = VT_BSTR;
        args[p].bstrVal = AsciiToBstr(param.defaultText);
        if (args[p].bstrVal == nullptr) return E_OUTOFMEMORY;
        args.Own(p);
      } else {
        args[p].vt = VT_I4;
        args[p].lVal = param.defaultNumber;
      }
    } else if (param.type == ParamType::Bstr) {
      const HRESULT hr = VariantChangeType(&args[p], &value, 0, VT_BSTR);
      if (hr == E_OUTOFMEMORY) return hr;
      if (FAILED(hr)) return fail(DISP_E_TYPEMISMATCH, static_cast<size_t>(slot[p]));
      args.Own(p);
    } else if (param.type == ParamType::Long) {
      const HRESULT hr = VariantChangeType(&args[p], &value, 0, VT_I4);
      if (FAILED(hr)) return fail(hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH, static_cast<size_t>(slot[p]));
    } else {
      args[p] = value;  // borrowed, passed on by value
    }
  }

  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = member.invoke(target, args.data(), &result);
  *memberResult = hr;
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  if (pVarResult != nullptr)
    *pVarResult = result;
  else
    VariantClear(&result);
  return hr;
}

class TableTypeLib final : public CountedObject<ITypeLib, IID_ITypeLib> {
 public:
  explicit TableTypeLib(const LibraryDescription* table) : m_table(table) {}


  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (ppTinfo == nullptr) return E_INVALIDARG;
    *ppTinfo = nullptr;
    for (const InterfaceDescription& itf : m_table->interfaces) {
      if (*itf.iid == guid) {
        auto* info = new (std::nothrow) TableTypeInfo(this, &itf);
        if (info == nullptr) return E_OUTOFMEMORY;
        *ppTinfo = info;
        return S_OK;
      }
    }
    for (const CoclassDescription& coclass : m_table->coclasses) {
      if (*coclass.clsid == guid) {
        auto* info = new (std::nothrow) TableTypeInfo(this, nullptr);
        if (info == nullptr) return E_OUTOFMEMORY;
        *ppTinfo = info;
        return S_OK;
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  const LibraryDescription* Table() const { return m_table; }

 private:
  ~TableTypeLib() override = default;

  const LibraryDescription* m_table;
};

}  // namespace

HRESULT CreateTypeLibFromTable(const LibraryDescription* table, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_POINTER;
  *pptlib = nullptr;
  if (table == nullptr) return E_INVALIDARG;
  auto* library = new (std::nothrow) TableTypeLib(table);
  if (library == nullptr) return E_OUTOFMEMORY;
  *pptlib = library;
  return S_OK;
}

void SetModuleLockFunctions(void (*lock)(), void (*unlock)()) {
  g_lockModule = lock;
  g_unlockModule = unlock;
}

void KeepInModule(ITypeInfo* info) {
  if (auto* counted = dynamic_cast<ModuleCounted*>(info)) counted->OutsideToInside();
}

void ReturnFromModule(ITypeInfo* info) {
  if (auto* counted = dynamic_cast<ModuleCounted*>(info)) counted->InsideToOutside();
}

const LibraryDescription* TableOfTypeLib(ITypeLib* library) {
  auto* table = dynamic_cast<TableTypeLib*>(library);
  return table != nullptr ? table->Table() : nullptr;
}

}  // namespace platform
