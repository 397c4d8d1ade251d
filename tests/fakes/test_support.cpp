/*
 * ScopedEnv reads a variable's old value before overriding it and restores or unsets it on
 * destruction. LogCapture diverts log lines into a mutex-guarded list while it lives, and TempDir
 * creates a randomly named folder and removes it with its contents.
 */
#include "fakes/test_support.h"

#include <fstream>
#include <random>
#include <sstream>

#include "core/log.h"
#include "platform/env.h"

namespace zarvo::testing {


ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::lookupEnv(name_)) {
  platform::setEnvForTest(name_, value);
}

ScopedEnv::~ScopedEnv() { platform::setEnvForTest(name_, old_); }

LogCapture::LogCapture() {
  // The callback takes the same mutex as lines() and count(), so lines may arrive while a test
  // reads them.
  plainlog::setCaptureForTest([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { plainlog::setCaptureForTest({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

int LogCapture::count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("zarvo-test-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so a clash just draws another
    // random number.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      break;
    }
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace zarvo::testing
