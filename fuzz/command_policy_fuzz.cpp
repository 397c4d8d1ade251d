// matchCommand over any pattern and command line, and the policy check of a command with its
// arguments against the built-in blocklist and policy lists made of fuzzed patterns, in both
// dialects, also with the line as an interpreter's script. Wildcard matching and the script
// reading must stay fast on any input (the run's time-out catches a blow-up).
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
  policy.Dialect = in.ConsumeBool() ? zarvo::automation::CommandDialect::Windows : zarvo::automation::CommandDialect::Posix;
  if (in.ConsumeBool()) policy.Allowlist.push_back(pattern);
  if (in.ConsumeBool()) policy.Blocklist.push_back(in.ConsumeRandomLengthString(256));
  std::vector<std::string> args;
  while (in.remaining_bytes() > 0 && args.size() < 8) args.push_back(in.ConsumeRandomLengthString(256));
  (void)policy.IsAllowed(line, args);
  static const char* const kInterpreters[][2] = {{"sh", "-c"}, {"cmd", "/c"}, {"powershell", "-Command"}, {"env", "-S"}};
  const auto* wrapper = kInterpreters[line.size() % 4];
  (void)policy.IsAllowed(wrapper[0], {wrapper[1], line});
  return 0;
}
