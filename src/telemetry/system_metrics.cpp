/*
 * Computes the heartbeat figures. The agent's CPU and memory come from the host probe or, failing
 * that, from two ps runs, and free disk beside the primary queue comes from the probe or df. Queue
 * bytes add each queue file to the unsent rest of its work file, alongside uptime, task count and
 * the sent and failed windows. Program output is read from its second line with parseFloat and
 * parseInt, and any failed probe leaves its figure at 0 rather than raising an error.
 */
#include "telemetry/system_metrics.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/task.h"
#include "pipeline/queue_files.h"
#include "pipeline/resume_offset.h"
#include "platform/files.h"

namespace zarvo::telemetry {

namespace {

// The six characters the C locale counts as white space, tested directly so the result never
// depends on the current locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skipBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The second line of a program's output ("\n"-separated), if there is one.
std::optional<std::string_view> secondLine(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(nl + 1);
  // rest.find may give npos, so the line runs to the end of the text; output of just "%CPU\n"
  // yields an empty line, which the parsers then reject.
  return rest.substr(0, rest.find('\n'));
}

// Splits at runs of blanks, so no field is empty: " a  b " gives two fields and an all-blank line
// gives none.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    line = skipBlank(line);
    if (line.empty()) return out;
    std::size_t n = 0;
    while (n < line.size() && !isBlank(line[n])) ++n;
    out.push_back(line.substr(0, n));
    line.remove_prefix(n);
  }
}

}  // namespace

// The prefix is scanned by hand because from_chars neither skips blanks nor takes a leading '+': "
// +1.5e3x" scans "+1.5e3", drops the '+' and yields 1500.
Expected<double> parseFloat(std::string_view text) {
  const std::string_view s = skipBlank(text);
  // The longest prefix in the decimal floating-point form: sign, digits, point, digits, exponent.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return fail(Error::invalidArgument("expected a number in \"" + std::string(text) + "\""));
  // The exponent is kept only when a digit follows 'e' and its optional sign, so "2e" and "2e+"
  // parse as 2.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && isDigit(s[j])) {
      while (j < s.size() && isDigit(s[j])) ++j;
      i = j;
    }
  }
  std::string_view token = s.substr(0, i);
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // A value from_chars cannot hold, such as "1e999", comes back as result_out_of_range and is
  // reported as an error.
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
    return fail(Error::invalidArgument("number out of range: \"" + std::string(token) + "\""));
  }
  return v;
}

// Same leading scan with digits only: "  42kB" gives 42, and a value beyond int64 is an error
// rather than a clamped value.
Expected<std::int64_t> parseInt(std::string_view text) {
  const std::string_view s = skipBlank(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == start) return fail(Error::invalidArgument("expected an integer in \"" + std::string(text) + "\""));
  std::string_view token = s.substr(0, i);
  if (token.front() == '+') token.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec != std::errc()) return fail(Error::invalidArgument("integer out of range: \"" + std::string(token) + "\""));
  return v;
}

SystemMetrics getSystemMetrics(const ExecCmdFn& execCmd, int processId, platform::HostProbe* host,
                               const std::string& ps) {
  SystemMetrics m;
  if (host != nullptr) {
    // When the probe answers, ps is never run and both figures come from it.
    if (auto usage = host->processUsage()) {
      m.cpuPercent = usage->cpuPercent;
      // Two truncating divisions, so anything under 1 MiB reports 0.
      m.memoryMb = static_cast<std::int64_t>(usage->residentBytes / 1024 / 1024);
      return m;
    }
  }
  if (!execCmd || ps.empty()) return m;
  const std::string pid = std::to_string(processId);
  auto cpu = execCmd(ps, {"-p", pid, "-o", "%cpu"});
  if (cpu.ok()) {
    if (auto line = secondLine(cpu.text)) {
      if (auto v = parseFloat(trimBlank(*line))) m.cpuPercent = *v;
    }
  }
  auto rss = execCmd(ps, {"-p", pid, "-o", "rss"});
  if (rss.ok()) {
    if (auto line = secondLine(rss.text)) {
      // Truncating division: 2047 KiB reports 1 MiB.
      if (auto v = parseInt(trimBlank(*line))) m.memoryMb = *v / 1024;
    }
  }
  return m;
}

ExtendedMetrics collectExtendedMetrics(const MetricsSources& src) {
  ExtendedMetrics m;
  const auto sys = getSystemMetrics(src.execCmd, src.processId, src.host, src.psPath);
  m.memoryMb = sys.memoryMb;
  m.cpuPercent = sys.cpuPercent;

  std::optional<std::uint64_t> freeBytes;
  // The probe is asked about the directory of the first queue path; df runs only when it has no
  // answer.
  if (src.host != nullptr && !src.queuePaths.empty()) {
    if (auto b = src.host->freeDiskBytes(platform::dirName(src.queuePaths.front()))) freeBytes = *b;
  }
  if (freeBytes) {
    m.diskFreeGb = static_cast<double>(*freeBytes) / (1024.0 * 1024.0 * 1024.0);
  } else if (src.execCmd && !src.queuePaths.empty() && !src.dfPath.empty()) {
    auto df = src.execCmd(src.dfPath, {"-k", platform::dirName(src.queuePaths.front())});
    if (df.ok()) {
      if (auto line = secondLine(df.text)) {
        const auto f = fields(*line);
        // The fourth field, index 3, is taken as the KiB count; a data line with fewer than four
        // fields leaves diskFreeGb at 0.
        if (f.size() >= 4) {
          if (auto kib = parseInt(f[3])) m.diskFreeGb = static_cast<double>(*kib) * 9.5367431640625e-7;
        }
      }
    }
  }

  for (const auto& path : src.queuePaths) {
    auto size = platform::fileSize(path);
    if (size && *size) m.queueSizeBytes += static_cast<std::int64_t>(**size);
    // A rotated queue waits in its work file until it is sent (through an outage, for one):
    // what lies past the work file's resume offset is still queued.
    const std::string work = pipeline::workFilePath(path);
    auto workSize = platform::fileSize(work);
    if (workSize && *workSize) {
      std::uint64_t offset = pipeline::recordedResumeOffset(work);
      if (offset > **workSize) offset = 0;  // not this file's offset: all of it waits
      // With a 10,000-byte work file and a recorded offset of 4,000, 6,000 bytes count; an offset
      // of 12,000 is discarded and all 10,000 count.
      m.queueSizeBytes += static_cast<std::int64_t>(**workSize - offset);
    }
  }

  if (src.activeMissions) m.activeMissions = src.activeMissions();

  if (src.clock != nullptr) {
    m.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(src.clock->monotonicNow() - src.startMono).count();
  }
  // The reported task count is at least 1 even when liveTaskCount gives 0.
  m.tasks = std::max(1, liveTaskCount());
  if (src.sent != nullptr) m.sentLastHour = src.sent->sum();
  if (src.failed != nullptr) m.failedLastHour = src.failed->sum();
  return m;
}

}  // namespace zarvo::telemetry
