// The record writer on a thread with a small stack: its memory for nesting is its own, so the
// deepest nesting the line check accepts needs no more thread stack than a flat record.
#include "pipeline/record_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/json_checks.h"
#include "platform/win32/win32.h"

namespace zarvo::pipeline {
namespace {

struct Job {
  std::string line;
  std::string out;
  bool ok = false;
};

DWORD WINAPI writeRecord(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->ok = appendEnrichedRecord(job->out, job->line, Enrichment{"t", std::nullopt, ""});
  return 0;
}

TEST(RecordWriterStack, DeepestAcceptedNestingFitsASmallThreadStack) {
  Job job;
  job.line = "{\"a\":";
  for (int i = 0; i < 9999; ++i) job.line += i % 2 == 0 ? "{\"k\":" : "[";
  job.line += "1";
  for (int i = 9998; i >= 0; --i) job.line += i % 2 == 0 ? "}" : "]";
  job.line += "}";
  ASSERT_TRUE(IsValidJSON(job.line));
  // 256 KiB: an eighth of the default, far below what recursing 9,999 levels would take.
  HANDLE t = CreateThread(nullptr, 256 * 1024, writeRecord, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);  // real-time: a real thread's end
  DWORD code = 1;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(job.ok);
  EXPECT_EQ(job.out, "{\"@timestamp\":\"t\"," + job.line.substr(1));
}

}  // namespace
}  // namespace zarvo::pipeline
