// The service control manager through OpenSCManagerW, EnumServicesStatusExW, OpenServiceW,
// QueryServiceStatus and QueryServiceConfigW.
#include "platform/win32/win32.h"

#include "platform/services.h"

namespace zarvo::platform {
namespace {

// Owns one service-control handle and closes it when destroyed. It cannot be copied, so each
// handle has one owner. The entries and catalogs below each hold one.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class Win32ServiceEntry final : public ServiceEntry {
 public:
  // Takes ownership of a handle opened with the query-status and query-config rights, which are
  // all that state and config use.
  explicit Win32ServiceEntry(SC_HANDLE h) : h_(h) {}

  // Returns the raw dwCurrentState value, such as SERVICE_RUNNING, without mapping it.
  Expected<std::uint32_t> state() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_.get(), &st)) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "QueryServiceStatus"));
    }
    return static_cast<std::uint32_t>(st.dwCurrentState);
  }

  // Makes two calls. The first passes no buffer, only to learn the size, and must fail with
  // ERROR_INSUFFICIENT_BUFFER; any other outcome, success included, is returned as an error. The
  // second fills a buffer of that size. Its string pointers point into buf, so they are copied out
  // before buf goes away.
  Expected<CatalogServiceConfig> config() override {
    DWORD needed = 0;
    QueryServiceConfigW(h_.get(), nullptr, 0, &needed);
    DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return fail(win32::lastError(err, "QueryServiceConfigW"));
    std::vector<std::uint8_t> buf(needed);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_.get(), c, needed, &needed)) {
      err = GetLastError();
      return fail(win32::lastError(err, "QueryServiceConfigW"));
    }
    CatalogServiceConfig out;
    if (c->lpDisplayName != nullptr) out.displayName = win32::toUtf8(c->lpDisplayName);
    if (c->lpBinaryPathName != nullptr) out.binaryPath = win32::toUtf8(c->lpBinaryPathName);
    out.startType = c->dwStartType;
    return out;
  }

 private:
  ScHandle h_;
};

class Win32ServiceCatalog final : public ServiceCatalog {
 public:
  explicit Win32ServiceCatalog(SC_HANDLE h) : h_(h) {}

  // Pages through the services with a resume handle. Each call fills buf with as many rows as fit
  // and fails with ERROR_MORE_DATA while more remain. The names read so far are kept, and the next
  // call continues after them. If not even one row fits, buf grows to the reported size; if that
  // size is no larger than buf, the loop fails rather than repeat forever.
  Expected<std::vector<std::string>> listWin32Services() override {
    std::vector<std::string> names;
    DWORD resume = 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      DWORD needed = 0;
      DWORD count = 0;
      const BOOL ok = EnumServicesStatusExW(h_.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                            static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr);
      const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      if (!ok && err != ERROR_MORE_DATA) return fail(win32::lastError(err, "EnumServicesStatusExW"));
      // The name pointers point into buf, so they become strings before buf is reused or resized.
      const auto* rows = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; ++i) names.push_back(win32::toUtf8(rows[i].lpServiceName));
      if (ok) break;
      if (count == 0) {
        if (needed <= buf.size()) return fail(win32::lastError(err, "EnumServicesStatusExW"));
        buf.resize(needed);
      }
    }
    return names;
  }

  Expected<std::unique_ptr<ServiceEntry>> open(const std::string& name) override {
    // Query rights only: protected services (WinDefend, Sense, WdNisSvc) refuse every other
    // right even to SYSTEM, and would drop out of the inventory.
    SC_HANDLE s = OpenServiceW(h_.get(), win32::toWide(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (s == nullptr) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "OpenServiceW " + name));
    }
    return std::unique_ptr<ServiceEntry>(std::make_unique<Win32ServiceEntry>(s));
  }

 private:
  ScHandle h_;
};

class Win32ServiceManagerConnector final : public ServiceManagerConnector {
 public:
  Expected<std::unique_ptr<ServiceCatalog>> connect() override {
    // The enumerate right is what listWin32Services needs. The catalog takes ownership of the
    // handle.
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (h == nullptr) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "OpenSCManagerW"));
    }
    return std::unique_ptr<ServiceCatalog>(std::make_unique<Win32ServiceCatalog>(h));
  }
};

}  // namespace

// Opens nothing itself; each connect opens a new manager connection.
Expected<std::unique_ptr<ServiceManagerConnector>> newServiceManagerConnector() {
  return std::unique_ptr<ServiceManagerConnector>(std::make_unique<Win32ServiceManagerConnector>());
}

}  // namespace zarvo::platform
