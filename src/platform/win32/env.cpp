/*
 * Reads and sets process environment variables through the wide-character calls, converting UTF-8
 * names and values to UTF-16 and back.
 */
#include "platform/env.h"

#include "platform/win32/win32.h"

namespace zarvo::platform {

std::optional<std::string> lookupEnv(std::string_view name) {
  const std::wstring wname = win32::toWide(name);
  // Cleared first so a zero return can be told apart: not-found means unset, otherwise an empty
  // string.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The sizing call counts the terminator and the second does not, so resize drops it.
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return win32::toUtf8(buf);
}

void setEnvForTest(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring n = win32::toWide(name);
  if (value) {
    SetEnvironmentVariableW(n.c_str(), win32::toWide(*value).c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
  }
}

}  // namespace zarvo::platform
