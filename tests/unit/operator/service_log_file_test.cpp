// The plain log's file in service mode: whole lines, rotation by size with a bounded number of
// old files, a file that is there already continued, and the plain log's sink feeding it.
#include "operator/service_log_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"

namespace zarvo::op {
namespace {

using testing::TempDir;

std::string text(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? testing::readAll(path) : std::string("(none)");
}

TEST(RotatingLogFile, RotatesBeforeALineWouldPassTheLimitAndKeepsTheNewestFiles) {
  TempDir dir;
  const std::string path = platform::joinPath(dir.file("data"), "agent.log");  // the folder is made
  RotatingLogFile log(path, 20, 2);
  for (const char* line : {"one 1234\n", "two 1234\n", "three 12\n", "four 123\n", "five 123\n", "six 1234\n",
                           "a line longer than the limit\n", "seven 12\n"}) {
    log.write(line);
  }
  EXPECT_EQ(text(path), "seven 12\n");
  EXPECT_EQ(text(path + ".1"), "a line longer than the limit\n") << "a line never straddles two files";
  EXPECT_EQ(text(path + ".2"), "five 123\nsix 1234\n");
  EXPECT_EQ(text(path + ".3"), "(none)") << "older files are removed";
}

TEST(RotatingLogFile, ContinuesAnExistingFileAndTheSinkFeedsIt) {
  TempDir dir;
  const std::string path = dir.file("agent.log");
  testing::writeAll(path, "from before 1234\n");  // 17 bytes
  {
    RotatingLogFile log(path, 30, 1);
    log.write("next 12345\n");  // 28: still fits
    log.write("rotated\n");
    EXPECT_EQ(text(path + ".1"), "from before 1234\nnext 12345\n");
  }
  auto file = std::make_shared<RotatingLogFile>(path);
  plainlog::setSink([file](std::string_view line) { file->write(line); });
  plainlog::write("service line");
  plainlog::setSink({});
  const std::string got = text(path);
  EXPECT_TRUE(got.starts_with("rotated\n")) << got;
  EXPECT_TRUE(got.ends_with(" service line\n")) << got;
  EXPECT_EQ(got.size(), std::string("rotated\n").size() + std::string("2024/05/06 07:08:09 service line\n").size());
}

}  // namespace
}  // namespace zarvo::op
