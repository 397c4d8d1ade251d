// The one gateway to <windows.h> for the Win32 implementation files. No shared header includes it.
#pragma once

#if !defined(_WIN32_WINNT) || !defined(WINVER)
#error "_WIN32_WINNT and WINVER must be set by the build"
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

// Noisy macros that collide with our names.
#undef ERROR
#undef DELETE
#undef interface

namespace zarvo::win32 {

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's text for a Win32 error code (FormatMessageW), without the trailing newline.
std::string errorText(unsigned long code);
// An Error for a failed call: "<what>: <system text>", code mapped from the Win32 error.
Error lastError(unsigned long code, const std::string& what);

}  // namespace zarvo::win32
