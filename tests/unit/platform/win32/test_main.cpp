// The Windows unit tests' main: their result, without the process exit's clean-up. Under Wine a
// test process whose tests had all passed sometimes hung in its exit until ctest's time limit, on
// a loaded machine: the exit kills the threads still alive (a client's I/O thread, a task runner
// let go on purpose) and one killed inside a lock blocks the rest of it. Nothing after the last
// test needs to run, so the process ends itself at once with the tests' exit code.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(rc));
  return rc;
}
