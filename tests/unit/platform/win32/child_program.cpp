// A child program for the Windows process-runner tests. It carries out its arguments as steps:
//   out:TEXT  err:TEXT        write TEXT to standard output / error ("\n" written as "\n")
//   repeat:N:TEXT             write TEXT N times to standard output
//   sleep:MS                  sleep
//   exit:CODE                 exit with the unsigned 32-bit CODE
//   cwd                       print the current folder and "\n"
//   env:PREFIX                print each environment entry whose name starts with PREFIX (any
//                             case), one per line, in the block's order
//   spawn:FILE                start "sleep:30000" of this program with our output handles, write
//                             its process id to FILE
//   args                      print each remaining argument as hex of its UTF-8 bytes, one per line
// Arguments are read with the C runtime's parser (wmain), the one the runner quotes for.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void write(FILE* f, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  std::fwrite(out.data(), 1, out.size(), f);
  std::fflush(f);
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool startsWithIgnoringCase(const std::wstring& s, const std::wstring& prefix) {
  return s.size() >= prefix.size() &&
         CompareStringOrdinal(s.data(), static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(prefix.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Binary mode: "\n" stays one byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    const auto colon = step.find(L':');
    const std::wstring verb = step.substr(0, colon);
    const std::wstring rest = colon == std::wstring::npos ? L"" : step.substr(colon + 1);
    if (verb == L"out") {
      write(stdout, utf8(rest));
    } else if (verb == L"err") {
      write(stderr, utf8(rest));
    } else if (verb == L"repeat") {
      const auto sep = rest.find(L':');
      const int n = std::stoi(rest.substr(0, sep));
      for (int k = 0; k < n; ++k) write(stdout, utf8(rest.substr(sep + 1)));
    } else if (verb == L"sleep") {
      Sleep(static_cast<DWORD>(std::stoul(rest)));
    } else if (verb == L"exit") {
      ExitProcess(static_cast<UINT>(std::stoul(rest)));
    } else if (verb == L"cwd") {
      wchar_t buf[MAX_PATH * 2];
      const DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, buf);
      write(stdout, utf8(std::wstring(buf, n)) + "\n");
    } else if (verb == L"env") {
      wchar_t* block = GetEnvironmentStringsW();
      for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
        if (startsWithIgnoringCase(e, rest)) write(stdout, utf8(e) + "\n");
      }
      FreeEnvironmentStringsW(block);
    } else if (verb == L"spawn") {
      wchar_t self[MAX_PATH * 2];
      GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
      std::wstring line = L"\"" + std::wstring(self) + L"\" sleep:30000";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 90;
      FILE* f = _wfopen(rest.c_str(), L"wb");
      if (f == nullptr) return 91;
      std::fprintf(f, "%lu", pi.dwProcessId);
      std::fclose(f);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else if (verb == L"args") {
      for (int k = i + 1; k < argc; ++k) write(stdout, hex(utf8(argv[k])) + "\n");
      return 0;
    } else {
      write(stderr, "unknown step " + utf8(step) + "\n");
      return 99;
    }
  }
  return 0;
}
