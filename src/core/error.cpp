/*
 * Builds error chains. wrap copies this error into a shared cause under a new message with the
 * same code, and text() walks the chain, joining the messages with ": ".
 */
#include "core/error.h"

namespace zarvo {

Error Error::notImplementedOnPlatform(std::string_view what) {
  return Error(ErrorCode::Unsupported, std::string(what) + ": not implemented on this platform");
}

Error Error::wrap(std::string context) const {
  Error e(code_, std::move(context));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

std::string Error::text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!out.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace zarvo
