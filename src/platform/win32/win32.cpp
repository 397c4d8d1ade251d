/*
 * Converts between UTF-8 and UTF-16 for Win32 calls and turns Win32 error codes into Error values.
 * The conversions call the system converter twice, first for the length and then to fill a string
 * of exactly that size. errorText asks the system for the message text, and lastError puts the
 * caller's words in front of it and picks the Error category from the code.
 */
#include "platform/win32/win32.h"

namespace zarvo::win32 {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With a null buffer the call only returns the number of UTF-16 units needed.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // The length is passed explicitly, so the string holds no terminator of its own.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which is why it is freed with
  // LocalFree below.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = toUtf8(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  } else {
    // Used when the system has no text for the code, so code 12345 reads "error 12345".
    text = "error " + std::to_string(code);
  }
  if (buf != nullptr) LocalFree(buf);
  return text;
}

Error lastError(unsigned long code, const std::string& what) {
  const std::string text = what + ": " + errorText(code);
  // Codes not listed fall to Unavailable; ERROR_SHARING_VIOLATION, for one, becomes Unavailable.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Error::notFound(text);
    case ERROR_ACCESS_DENIED: return Error::permissionDenied(text);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return Error::alreadyExists(text);
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return Error::invalidArgument(text);
    default: return Error::unavailable(text);
  }
}

}  // namespace zarvo::win32
