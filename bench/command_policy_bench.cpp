// The command policy's decision for one remote command: a plain program, a shell script of a
// few commands, a host allowlist, and the worst the control channel can send (a 1 MiB script
// line). One core; the figure is the time per decision.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "automation/command_policy.h"

namespace {

using zarvo::automation::CommandPolicy;

void decide(benchmark::State& state, const CommandPolicy& policy, const std::string& command,
            const std::vector<std::string>& args) {
  for (auto _ : state) benchmark::DoNotOptimize(policy.IsAllowed(command, args));
}

void BM_PlainProgram(benchmark::State& state) {
  decide(state, zarvo::automation::defaultCommandPolicy(), "/usr/bin/systemctl", {"status", "nginx", "--no-pager"});
}

void BM_ShellScript(benchmark::State& state) {
  decide(state, zarvo::automation::defaultCommandPolicy(), "bash",
         {"-c", "cd /var/log && grep -c error syslog | tee /tmp/n; echo \"$(date) done\"; sudo -n systemctl status x"});
}

void BM_Allowlisted(benchmark::State& state) {
  CommandPolicy p = zarvo::automation::defaultCommandPolicy();
  p.Allowlist = {"systemctl status *", "journalctl -u *", "ipconfig*", "df -h", "uptime"};
  p.Blocklist = {"curl*", "wget*"};
  decide(state, p, "journalctl", {"-u", "nginx", "--since", "1 hour ago"});
}

void BM_MegabyteScript(benchmark::State& state) {
  std::string script;
  while (script.size() < (1 << 20)) script += "echo some words here; ";
  decide(state, zarvo::automation::defaultCommandPolicy(), "sh", {"-c", script});
}

}  // namespace

BENCHMARK(BM_PlainProgram);
BENCHMARK(BM_ShellScript);
BENCHMARK(BM_Allowlisted);
BENCHMARK(BM_MegabyteScript)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
