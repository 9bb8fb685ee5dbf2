// What late binding costs: ReturnMessage read through IDispatch::Invoke
// (the way a script reaches it) against the same property read through the
// interface's vtable. The object comes from the registered module, as any
// client gets it, so the figure includes the real dispatcher.
//
// With VELKFTP_BENCH_PORT (and _USER, _PASSWORD) set, the object first
// logs on to that server on 127.0.0.1, so that ReturnMessage hands out a
// real reply line rather than an empty text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "VelkFTP.h"
#include "platform/base/AutomationTypes.h"
#include "platform/objects/ObjectRuntime.h"

namespace {

IDispatch* g_dispatch = nullptr;
IFunctions* g_functions = nullptr;
DISPID g_returnMessage = DISPID_UNKNOWN;

BSTR Wide(const std::string& text) {
  std::u16string wide(text.begin(), text.end());
  return SysAllocString(wide.c_str());
}

VARIANT Text(const char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = Wide(text);
  return v;
}

VARIANT Number(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// Late-bound, as a script would: the dispatcher fills in the defaults of
// the arguments left out.
bool LogOnIfAsked() {
  const char* port = std::getenv("VELKFTP_BENCH_PORT");
  if (!port) return true;
  const char* user = std::getenv("VELKFTP_BENCH_USER");
  const char* password = std::getenv("VELKFTP_BENCH_PASSWORD");
  LPOLESTR name = const_cast<LPOLESTR>(u"Connect");
  DISPID connect = DISPID_UNKNOWN;
  if (FAILED(g_dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &connect))) return false;
  // In reverse order, as DISPPARAMS wants them.
  VARIANT args[4] = {Text(password ? password : ""), Text(user ? user : "anonymous"), Number(std::atoi(port)),
                     Text("127.0.0.1")};
  DISPPARAMS params{args, nullptr, 4, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = g_dispatch->Invoke(connect, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                  nullptr, nullptr);
  for (VARIANT& v : args) VariantClear(&v);
  bool ok = SUCCEEDED(hr) && result.vt == VT_I4 && result.lVal == 1;
  VariantClear(&result);
  return ok;
}

bool Setup() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(u"VelkFTP.Functions", &clsid);
  if (FAILED(hr)) {
    std::fprintf(stderr, "VelkFTP.Functions is not registered (0x%08X)\n", static_cast<unsigned>(hr));
    return false;
  }
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&g_dispatch));
  if (FAILED(hr)) {
    std::fprintf(stderr, "cannot create VelkFTP.Functions (0x%08X)\n", static_cast<unsigned>(hr));
    return false;
  }
  hr = g_dispatch->QueryInterface(IID_IFunctions, reinterpret_cast<void**>(&g_functions));
  if (FAILED(hr)) return false;
  LPOLESTR name = const_cast<LPOLESTR>(u"ReturnMessage");
  hr = g_dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &g_returnMessage);
  if (FAILED(hr)) return false;
  if (!LogOnIfAsked()) {
    std::fprintf(stderr, "logon to the bench server failed\n");
    return false;
  }
  return true;
}

void DirectCall(benchmark::State& state) {
  for (auto _ : state) {
    BSTR text = nullptr;
    if (FAILED(g_functions->get_ReturnMessage(&text))) state.SkipWithError("get_ReturnMessage failed");
    benchmark::DoNotOptimize(text);
    SysFreeString(text);
  }
}
BENCHMARK(DirectCall);

void LateBoundInvoke(benchmark::State& state) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  for (auto _ : state) {
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = g_dispatch->Invoke(g_returnMessage, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                    &result, nullptr, nullptr);
    if (FAILED(hr) || result.vt != VT_BSTR) state.SkipWithError("Invoke failed");
    benchmark::DoNotOptimize(result.bstrVal);
    VariantClear(&result);
  }
}
BENCHMARK(LateBoundInvoke);

// As a script host that does not cache identifiers: the name is looked up
// on every call.
void LateBoundByName(benchmark::State& state) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  LPOLESTR name = const_cast<LPOLESTR>(u"ReturnMessage");
  for (auto _ : state) {
    DISPID id = DISPID_UNKNOWN;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = g_dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (SUCCEEDED(hr))
      hr = g_dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                              nullptr);
    if (FAILED(hr) || result.vt != VT_BSTR) state.SkipWithError("GetIDsOfNames or Invoke failed");
    benchmark::DoNotOptimize(result.bstrVal);
    VariantClear(&result);
  }
}
BENCHMARK(LateBoundByName);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!Setup()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_functions->Close();
  g_functions->Release();
  g_dispatch->Release();
  CoUninitialize();
  return 0;
}
