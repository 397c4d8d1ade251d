// Error values: a code, a lower-case context text, and an optional wrapped cause.
//
// Operations return Expected<T> (std::expected<T, Error>). The text of a wrapped error reads like
// "rename a.jsonl: no such file or directory": the context, ": ", then the cause's text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zarvo {

enum class ErrorCode {
  Cancelled,
  DeadlineExceeded,
  Unavailable,
  InvalidArgument,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  DataLoss,
  Unsupported,
  Internal,
};

class [[nodiscard]] Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error cancelled(std::string m = "context canceled") { return {ErrorCode::Cancelled, std::move(m)}; }
  static Error deadlineExceeded(std::string m = "context deadline exceeded") {
    return {ErrorCode::DeadlineExceeded, std::move(m)};
  }
  static Error unavailable(std::string m) { return {ErrorCode::Unavailable, std::move(m)}; }
  static Error invalidArgument(std::string m) { return {ErrorCode::InvalidArgument, std::move(m)}; }
  static Error notFound(std::string m) { return {ErrorCode::NotFound, std::move(m)}; }
  static Error permissionDenied(std::string m) { return {ErrorCode::PermissionDenied, std::move(m)}; }
  static Error alreadyExists(std::string m) { return {ErrorCode::AlreadyExists, std::move(m)}; }
  static Error dataLoss(std::string m) { return {ErrorCode::DataLoss, std::move(m)}; }
  static Error unsupported(std::string m) { return {ErrorCode::Unsupported, std::move(m)}; }
  static Error internal(std::string m) { return {ErrorCode::Internal, std::move(m)}; }
  // The stand-in error of platform pieces that this build does not have yet.
  static Error notImplementedOnPlatform(std::string_view what);

  // Wraps this error under a context text: wrap("rename x") reads "rename x: <this>".
  // The code stays the cause's, so isNotFound() and friends see through the wrapping.
  [[nodiscard]] Error wrap(std::string context) const;

  ErrorCode code() const { return code_; }
  // The whole text, causes included.
  std::string text() const;
  // This level's own context text, without the cause.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  bool isCancelled() const { return code_ == ErrorCode::Cancelled; }
  bool isDeadlineExceeded() const { return code_ == ErrorCode::DeadlineExceeded; }
  bool isUnavailable() const { return code_ == ErrorCode::Unavailable; }
  bool isInvalidArgument() const { return code_ == ErrorCode::InvalidArgument; }
  bool isNotFound() const { return code_ == ErrorCode::NotFound; }
  bool isPermissionDenied() const { return code_ == ErrorCode::PermissionDenied; }
  bool isUnsupported() const { return code_ == ErrorCode::Unsupported; }

 private:
  ErrorCode code_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Expected = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Expected<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zarvo
