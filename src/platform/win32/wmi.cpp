// WMI through COM: IWbemLocator → IWbemServices (root\cimv2) → ExecQuery (semi-synchronous) →
// IEnumWbemClassObject::Next in short waits → IWbemClassObject::Get. COM is entered on the
// calling thread for each query (multithreaded apartment) and left again.
#include "platform/win32/win32.h"

#include <oleauto.h>
#include <wbemidl.h>

#include <fmt/printf.h>

#include <mutex>

#include "platform/wmi.h"

namespace zarvo::platform {
namespace {

// Each Next call waits at most this long, so a silent WMI lets ctx be checked about four times a
// second.
constexpr long kNextWaitMs = 250;

Error hresultError(const char* what, HRESULT hr) {
  // Failing HRESULTs have the high bit set; the cast prints them as eight hex digits, such as
  // 0x80004005, instead of a negative number.
  return Error::unavailable(fmt::sprintf("%s: 0x%08x", what, static_cast<unsigned>(hr)));
}

// Holds one COM reference and releases it on reset or destruction; copying is deleted so the
// reference is released once.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // The old pointer is released before the slot is handed to an out-parameter, so reusing a ComPtr
  // does not leak.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  // The UTF-8 text is converted to UTF-16 and copied into a BSTR that the destructor frees.
  explicit Bstr(const std::string& s) : b_(SysAllocString(win32::toWide(s).c_str())) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  // VariantInit leaves VT_EMPTY, so VariantClear is valid even when Get never filled the variant,
  // and it frees any BSTR or array it did hold.
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  const VARIANT& ref() const { return v_; }

 private:
  VARIANT v_;
};

// COM on this thread for one scope. A thread that already entered another apartment keeps it.
class ComScope {
 public:
  // The result is kept so that the destructor balances only an initialisation that succeeded,
  // S_FALSE included.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // RPC_E_CHANGED_MODE means the thread is already in another apartment: COM still works, but this
  // scope must not uninitialise it.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Only one-dimensional arrays are read; a null or multi-dimensional array gives an empty list.
std::vector<std::string> bstrArray(SAFEARRAY* sa) {
  std::vector<std::string> out;
  if (sa == nullptr || SafeArrayGetDim(sa) != 1) return out;
  LONG lo = 0;
  // With lo 0 and hi -1, the loop runs zero times if the bound queries fail.
  LONG hi = -1;
  SafeArrayGetLBound(sa, 1, &lo);
  SafeArrayGetUBound(sa, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    BSTR b = nullptr;
    // The element comes back as a copy, so each one is freed after conversion; elements that
    // cannot be fetched are skipped.
    if (SUCCEEDED(SafeArrayGetElement(sa, &i, &b))) {
      out.push_back(b != nullptr ? win32::toUtf8(std::wstring_view(b, SysStringLen(b))) : std::string());
      SysFreeString(b);
    }
  }
  return out;
}

WmiValue toValue(const VARIANT& v, CIMTYPE cimType) {
  switch (v.vt) {
    case VT_BSTR: {
      std::string s = v.bstrVal != nullptr ? win32::toUtf8(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal))) : "";
      // The CIM type tells a date-time from plain text, since both arrive as VT_BSTR.
      if (cimType == CIM_DATETIME) return WmiDateTime{std::move(s)};
      return s;
    }
    case VT_BOOL: return v.boolVal != VARIANT_FALSE;
    case VT_I1: return std::int64_t{v.cVal};
    case VT_UI1: return std::int64_t{v.bVal};
    case VT_I2: return std::int64_t{v.iVal};
    case VT_UI2: return std::int64_t{v.uiVal};
    case VT_I4: return std::int64_t{v.lVal};
    case VT_UI4: return std::int64_t{v.ulVal};
    case VT_INT: return std::int64_t{v.intVal};
    case VT_UINT: return std::int64_t{v.uintVal};
    case VT_I8: return std::int64_t{v.llVal};
    case VT_UI8: return static_cast<std::int64_t>(v.ullVal);
    case VT_ARRAY | VT_BSTR: return bstrArray(v.parray);
    // Any other variant type, VT_NULL and VT_EMPTY included, becomes the null value.
    default: return std::monostate{};
  }
}

class Win32Wmi final : public Wmi {
 public:
  Expected<std::vector<WmiRow>> query(const Context& ctx, const std::string& wql,
                                      const std::vector<std::string>& properties) override {
    // A context that has already ended returns before COM is entered.
    if (auto e = ctx.err()) return fail(*e);
    // Declared before every ComPtr, so it is destroyed last and all interfaces are released before
    // CoUninitialize.
    const ComScope com;
    if (!com.usable()) return fail(hresultError("CoInitializeEx", com.result()));
    // Process security can be set once per process, so this runs only on the first query from any
    // thread.
    static std::once_flag security;
    std::call_once(security, [] {
      // Fails harmlessly with RPC_E_TOO_LATE when the process already chose its security.
      (void)CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr);
    });
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.put()));
    if (FAILED(hr)) return fail(hresultError("CoCreateInstance(WbemLocator)", hr));
    ComPtr<IWbemServices> services;
    const Bstr ns("ROOT\\CIMV2");
    // Without the flag a connection to a wedged WMI service waits for ever.
    hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr,
                                services.put());
    if (FAILED(hr)) return fail(hresultError("IWbemLocator::ConnectServer", hr));
    (void)CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    ComPtr<IEnumWbemClassObject> rowsEnum;
    const Bstr language("WQL");
    const Bstr text(wql);
    // RETURN_IMMEDIATELY makes ExecQuery return before any row exists, and rows are pulled with
    // Next; FORWARD_ONLY lets WMI drop each row once it has been passed.
    hr = services->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             rowsEnum.put());
    if (FAILED(hr)) return fail(hresultError("IWbemServices::ExecQuery", hr));
    std::vector<std::wstring> wide;
    // Property names are converted once here rather than once per row.
    for (const auto& p : properties) wide.push_back(win32::toWide(p));
    std::vector<WmiRow> rows;
    for (;;) {
      if (auto e = ctx.err()) return fail(*e);
      // Declared inside the loop so each row's object is released before the next is fetched.
      ComPtr<IWbemClassObject> obj;
      ULONG got = 0;
      // A provider that never answers would hold a wait without a limit for ever: short waits,
      // with the context looked at between them.
      hr = rowsEnum->Next(kNextWaitMs, 1, obj.put(), &got);
      // A failure ends the query, WBEM_S_TIMEDOUT means no row yet and goes back to the ctx check,
      // and WBEM_S_FALSE or zero rows means the end.
      if (FAILED(hr)) return fail(hresultError("IEnumWbemClassObject::Next", hr));
      if (hr == WBEM_S_TIMEDOUT) continue;
      if (hr != WBEM_S_NO_ERROR || got == 0) break;
      WmiRow row;
      for (std::size_t i = 0; i < properties.size(); ++i) {
        Variant v;
        CIMTYPE type = CIM_EMPTY;
        // A property this row does not have (WBEM_E_NOT_FOUND) stays absent.
        if (FAILED(obj->Get(wide[i].c_str(), 0, v.get(), &type, nullptr))) continue;
        // Rows are keyed by the caller's property names as given, not by what WMI returns.
        row[properties[i]] = toValue(v.ref(), type);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
};

}  // namespace

// Returns a new object each time; a Win32Wmi keeps no state between queries.
Expected<std::unique_ptr<Wmi>> newWmi() { return std::unique_ptr<Wmi>(std::make_unique<Win32Wmi>()); }

}  // namespace zarvo::platform
