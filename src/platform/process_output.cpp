#include "platform/process_output.h"

#include <algorithm>

namespace zarvo::platform {

void OutputSink::take(std::string_view data) {
  counted_ += data.size();
  if (mode_ == OutputMode::Capture) {
    const std::size_t room = captured_.size() < spec_.captureLimitBytes ? spec_.captureLimitBytes - captured_.size() : 0;
    captured_.append(data.substr(0, std::min(room, data.size())));
    return;
  }
  if (mode_ != OutputMode::Lines) return;
  partial_.append(data);
  const std::size_t limit = std::max<std::size_t>(spec_.maxLineBytes, 1);
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (skipping_) {
      skipping_ = false;  // the end of a line already handed on cut
      continue;
    }
    emit(std::string_view(partial_).substr(start, nl - start));
  }
  if (spec_.cutLongLines) {
    // A line past the limit is handed on cut as soon as that is known; its rest never piles up.
    if (!skipping_ && partial_.size() - start > limit) {
      if (spec_.onLine) spec_.onLine(which_, std::string_view(partial_).substr(start, limit + 1));
      skipping_ = true;
    }
    if (skipping_) start = partial_.size();
  }
  // A line still growing past the limit goes on in pieces; the last piece waits, since the
  // line may end right after it.
  while (partial_.size() - start > limit) {
    emit(std::string_view(partial_).substr(start, limit));
    start += limit;
  }
  partial_.erase(0, start);
}

void OutputSink::finish() {
  if (mode_ == OutputMode::Lines && !partial_.empty() && !skipping_) emit(partial_);
  partial_.clear();
  skipping_ = false;
}

void OutputSink::emit(std::string_view line) {
  const std::size_t limit = std::max<std::size_t>(spec_.maxLineBytes, 1);
  if (spec_.cutLongLines && line.size() > limit) line = line.substr(0, limit + 1);
  while (!spec_.cutLongLines && line.size() > limit) {
    if (spec_.onLine) spec_.onLine(which_, line.substr(0, limit));
    line.remove_prefix(limit);
  }
  if (spec_.onLine) spec_.onLine(which_, line);
}

}  // namespace zarvo::platform
