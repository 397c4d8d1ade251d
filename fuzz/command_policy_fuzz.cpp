// matchCommand over any pattern and command line, and the policy check of a command with its
// arguments against the built-in blocklist and policy lists made of fuzzed patterns. Wildcard
// matching must stay fast on patterns full of stars (the run's time-out catches a blow-up).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "automation/command_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string pattern = in.ConsumeRandomLengthString(512);
  const std::string line = in.ConsumeRandomLengthString(2048);
  (void)zarvo::automation::matchCommand(pattern, line);

  zarvo::automation::CommandPolicy policy = zarvo::automation::defaultCommandPolicy();
  if (in.ConsumeBool()) policy.Allowlist.push_back(pattern);
  if (in.ConsumeBool()) policy.Blocklist.push_back(in.ConsumeRandomLengthString(256));
  std::vector<std::string> args;
  while (in.remaining_bytes() > 0 && args.size() < 8) args.push_back(in.ConsumeRandomLengthString(256));
  (void)policy.IsAllowed(line, args);
  return 0;
}
