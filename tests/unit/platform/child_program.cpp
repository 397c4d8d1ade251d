// A child program for the process-runner tests, the same on POSIX and Windows. It carries out
// its arguments as steps:
//   out:TEXT  err:TEXT        write TEXT to standard output / error ("\n" written as "\n")
//   repeat:N:TEXT             write TEXT N times to standard output
//   repeat-both:N:TEXT        write TEXT N times to standard output and to standard error, in turn
//   sleep:MS                  sleep
//   ignore-stop               ignore the polite stop request (SIGTERM); Windows has none
//   exit:CODE                 exit with CODE (on Windows the unsigned 32-bit exit code)
//   cwd                       print the current folder and "\n"
//   env:PREFIX                print each environment entry whose name starts with PREFIX (on
//                             Windows in any case), one per line, in the environment's order
//   spawn:FILE                start "ignore-stop sleep:30000" of this program with our output
//                             handles, write its process id to FILE
//   args                      print each remaining argument as it is (UTF-8), each ended by a NUL byte
// With ZARVO_TEST_CHILD_RECORD set to a file, the program first appends its own name and
// arguments to it as one line: a stand-in for a host tool that tells whether it was run.
// On Windows the arguments are read with the C runtime's parser (wmain), the one the runner
// quotes for.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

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

#ifdef _WIN32

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

void ignoreStop() {}

[[noreturn]] void exitWith(unsigned long long code) { ExitProcess(static_cast<UINT>(code)); }

std::string currentFolder() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, buf);
  return utf8(std::wstring(buf, n));
}

std::vector<std::string> environmentEntries(const std::string& prefix) {
  const std::wstring p = wide(prefix);
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    const int len = static_cast<int>(wcslen(e));
    const int plen = static_cast<int>(p.size());
    if (len >= plen && CompareStringOrdinal(e, plen, p.data(), plen, TRUE) == CSTR_EQUAL) out.push_back(utf8(e));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

// The process id of the started copy, 0 when it did not start.
unsigned long spawnSelf() {
  wchar_t self[MAX_PATH * 2];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring line = L"\"" + std::wstring(self) + L"\" ignore-stop sleep:30000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

FILE* openForWriting(const std::string& path) { return _wfopen(wide(path).c_str(), L"wb"); }

#else

void ignoreStop() { ::signal(SIGTERM, SIG_IGN); }

[[noreturn]] void exitWith(unsigned long long code) { std::_Exit(static_cast<int>(code)); }

std::string currentFolder() { return std::filesystem::current_path().string(); }

std::vector<std::string> environmentEntries(const std::string& prefix) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) out.emplace_back(*e);
  }
  return out;
}

unsigned long spawnSelf() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string a0 = self, a1 = "ignore-stop", a2 = "sleep:30000";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  return static_cast<unsigned long>(pid);
}

FILE* openForWriting(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

#endif

void recordRun(const std::string& self, const std::vector<std::string>& steps) {
  const char* file = std::getenv("ZARVO_TEST_CHILD_RECORD");
  if (file == nullptr || *file == '\0') return;
  std::string line = self;
  for (const auto& s : steps) line += " " + s;
  line += "\n";
  FILE* f = std::fopen(file, "ab");
  if (f == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

int runSteps(const std::vector<std::string>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      write(stdout, rest);
    } else if (verb == "err") {
      write(stderr, rest);
    } else if (verb == "repeat") {
      const auto sep = rest.find(':');
      const long long n = std::stoll(rest.substr(0, sep));
      for (long long k = 0; k < n; ++k) write(stdout, rest.substr(sep + 1));
    } else if (verb == "repeat-both") {
      const auto sep = rest.find(':');
      const long long n = std::stoll(rest.substr(0, sep));
      for (long long k = 0; k < n; ++k) {
        write(stdout, rest.substr(sep + 1));
        write(stderr, rest.substr(sep + 1));
      }
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(rest)));  // real-time: the step's own wait
    } else if (verb == "ignore-stop") {
      ignoreStop();
    } else if (verb == "exit") {
      exitWith(std::stoull(rest));
    } else if (verb == "cwd") {
      write(stdout, currentFolder() + "\n");
    } else if (verb == "env") {
      for (const auto& e : environmentEntries(rest)) write(stdout, e + "\n");
    } else if (verb == "spawn") {
      const unsigned long pid = spawnSelf();
      if (pid == 0) return 90;
      FILE* f = openForWriting(rest);
      if (f == nullptr) return 91;
      std::fprintf(f, "%lu", pid);
      std::fclose(f);
    } else if (verb == "args") {
      // No escapes here: the bytes as they came, and NUL, which no argument can hold.
      for (std::size_t k = i + 1; k < steps.size(); ++k) std::fwrite(steps[k].c_str(), 1, steps[k].size() + 1, stdout);
      std::fflush(stdout);
      return 0;
    } else {
      write(stderr, "unknown step " + step + "\n");
      return 99;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Binary mode: "\n" stays one byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> steps;
  for (int i = 1; i < argc; ++i) steps.push_back(utf8(argv[i]));
  recordRun(utf8(argv[0]), steps);
  return runSteps(steps);
}
#else
int main(int argc, char** argv) {
  const std::vector<std::string> steps(argv + 1, argv + argc);
  recordRun(argv[0], steps);
  return runSteps(steps);
}
#endif
