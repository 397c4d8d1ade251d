// The project's JSON writer, one for every document the agent writes.
//
// Output is compact; objects come out in the order the value holds them (nlohmann::json keeps
// sorted keys, nlohmann::ordered_json keeps declaration order). Strings: '"' and '\' escaped,
// control characters as \b \f \n \r \t or \u00XX, U+2028 and U+2029 as \u2028 and \u2029, each
// byte of invalid UTF-8 as \ufffd, and with escapeHtml also '<', '>' and '&' as \u003c, \u003e,
// \u0026. Floating-point numbers use the shortest digits that read back the same: plain decimal
// when 1e-6 <= |x| < 1e21, exponent form otherwise (1e+21, 1e-7). NaN and infinities cannot be
// written and fail the whole document.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo {

struct JsonWriteOptions {
  bool escapeHtml = true;
  // Write every number as a 64-bit float, as numbers that went through a generic parse are.
  bool numbersAsDouble = false;
};

// Appends v to out. On failure out holds a partial document.
[[nodiscard]] bool appendJson(std::string& out, const nlohmann::json& v, const JsonWriteOptions& o = {});
[[nodiscard]] bool appendJson(std::string& out, const nlohmann::ordered_json& v,
                              const JsonWriteOptions& o = {});
// s must not point into out (out may move before s is read).
void appendJsonString(std::string& out, std::string_view s, bool escapeHtml);
// False for NaN and infinities.
[[nodiscard]] bool appendJsonDouble(std::string& out, double x);

// The standard writer: HTML characters escaped, no trailing newline.
Expected<std::string> toJson(const nlohmann::json& v);
Expected<std::string> toJson(const nlohmann::ordered_json& v);

// The pooled writer (`Marshal`): HTML characters left as they are, no trailing newline, its
// buffer reused per thread.
Expected<std::string> Marshal(const nlohmann::json& v);

}  // namespace zarvo
