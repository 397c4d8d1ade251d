// A process runner that returns a scripted result and records what it was asked to run.
#pragma once

#include <mutex>
#include <vector>

#include "platform/process.h"

namespace zarvo::testing {

// Thread-safety: any thread; script before use.
class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  platform::ProcessResult run(const Context& ctx, const platform::ProcessSpec& spec) override {
    std::lock_guard lock(mu_);
    specs_.push_back(spec);
    contextEnded_.push_back(ctx.cancelled());
    return next;
  }
  std::vector<platform::ProcessSpec> specs() const {
    std::lock_guard lock(mu_);
    return specs_;
  }

  platform::ProcessResult next;

 private:
  mutable std::mutex mu_;
  std::vector<platform::ProcessSpec> specs_;
  std::vector<bool> contextEnded_;
};

}  // namespace zarvo::testing
