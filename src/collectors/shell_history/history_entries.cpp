#include "collectors/shell_history/history_entries.h"

#include <utility>

#include "pipeline/line_text.h"

namespace zarvo::collectors {

namespace {

// 9999-12-31T23:59:59Z: later times are not dates any reader can write.
constexpr std::int64_t kMaxStartSec = 253402300799;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits as seconds; empty when there are none, too many, or the value is past kMaxStartSec.
std::optional<std::int64_t> seconds(std::string_view digits) {
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > kMaxStartSec) return std::nullopt;
  return v;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// bash writes "#<seconds>" alone on its line before each command when HISTTIMEFORMAT is set.
bool isBashTimeLine(std::string_view line) {
  line = pipeline::trimSpace(line);
  return line.size() >= 2 && line[0] == '#' && allDigits(line.substr(1));
}

// ": <seconds>:<elapsed>;" at the start of a zsh extended history line: the length of that
// prefix (the command follows it) and the seconds, or empty.
struct ZshHead {
  std::size_t length = 0;
  std::optional<std::int64_t> startSec;
};
std::optional<ZshHead> zshHead(std::string_view line) {
  if (line.size() < 2 || line[0] != ':' || line[1] != ' ') return std::nullopt;
  std::size_t i = 2;
  const std::size_t startDigits = i;
  while (i < line.size() && isDigit(line[i])) ++i;
  if (i == startDigits || i >= line.size() || line[i] != ':') return std::nullopt;
  const std::string_view start = line.substr(startDigits, i - startDigits);
  ++i;
  const std::size_t elapsedDigits = i;
  while (i < line.size() && isDigit(line[i])) ++i;
  if (i == elapsedDigits || i >= line.size() || line[i] != ';') return std::nullopt;
  return ZshHead{i + 1, seconds(start)};
}

// zsh marks the continuation of a command on the next line with one backslash at the end; two
// are an escaped backslash that ends the command.
bool continues(std::string_view line) {
  return !line.empty() && line.back() == '\\' && (line.size() < 2 || line[line.size() - 2] != '\\');
}

std::string unmetafy(std::string_view s) {
  constexpr char kMeta = static_cast<char>(0x83);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == kMeta && i + 1 < s.size()) {
      out.push_back(static_cast<char>(s[++i] ^ 0x20));
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view dropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

class Parser {
 public:
  Parser(std::string_view bytes, bool final) : bytes_(bytes), final_(final) {}

  HistoryChunk run() {
    while (pos_ < bytes_.size()) {
      const auto line = nextLine(pos_);
      if (!line) break;  // unfinished: held
      const auto [text, end] = *line;
      if (text.size() > kMaxHistoryLineBytes) {
        ++out_.skippedLongLines;
        dropTime();
        take(end);
        continue;
      }
      if (const auto head = zshHead(text)) {
        if (!zshCommand(*head, text, end)) break;
        continue;
      }
      if (isBashTimeLine(text)) {
        // A time line without its command yet: held until the command follows it.
        if (hasTime_) out_.consumed = pos_;  // an earlier time line with no command is dropped
        time_ = seconds(pipeline::trimSpace(text).substr(1));
        hasTime_ = true;
        pos_ = end;
        continue;
      }
      emit(text, std::exchange(time_, std::nullopt));
      hasTime_ = false;
      take(end);
    }
    if (hasTime_ && final_) out_.consumed = bytes_.size();
    return std::move(out_);
  }

 private:
  // The line starting at `from` (without its "\n" and a "\r" before it) and where the next one
  // starts; a last line without "\n" only when final.
  std::optional<std::pair<std::string_view, std::size_t>> nextLine(std::size_t from) const {
    const std::size_t nl = bytes_.find('\n', from);
    if (nl != std::string_view::npos) return std::pair{dropCr(bytes_.substr(from, nl - from)), nl + 1};
    if (!final_ || from >= bytes_.size()) return std::nullopt;
    return std::pair{dropCr(bytes_.substr(from)), bytes_.size()};
  }

  bool zshCommand(const ZshHead& head, std::string_view first, std::size_t end) {
    std::string command(first.substr(head.length));
    while (continues(command) && command.size() < kMaxHistoryLineBytes) {
      const auto more = nextLine(end);
      if (!more) {
        if (!final_) return false;  // its next line is not there yet: held from the command's start
        break;                      // the writer is done: the command ends as it stands
      }
      command.back() = '\n';
      command.append(more->first);
      end = more->second;
    }
    if (command.size() > kMaxHistoryLineBytes) command.resize(kMaxHistoryLineBytes);
    dropTime();
    emit(unmetafy(command), head.startSec);
    take(end);
    return true;
  }

  void emit(std::string_view text, std::optional<std::int64_t> startSec) {
    const std::string_view command = pipeline::trimSpace(text);
    if (!command.empty()) out_.commands.push_back({std::string(command), startSec});
  }

  void dropTime() {
    time_.reset();
    hasTime_ = false;
  }

  void take(std::size_t end) {
    pos_ = end;
    out_.consumed = end;
  }

  std::string_view bytes_;
  bool final_;
  std::size_t pos_ = 0;
  std::optional<std::int64_t> time_;  // of the bash time line read last, if it had usable digits
  bool hasTime_ = false;              // a bash time line is waiting for its command
  HistoryChunk out_;
};

}  // namespace

HistoryChunk parseHistory(std::string_view bytes, bool final) { return Parser(bytes, final).run(); }

}  // namespace zarvo::collectors
