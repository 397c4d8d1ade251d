/*
 * Expands {{ .name }} placeholders in playbook text and decides whether a step's condition holds.
 * SubstituteVars replaces each placeholder that names a known variable and leaves other text as
 * written. EvaluateCondition runs the condition's tests in turn (operating system, path present,
 * path absent, expression), substituting variables into the path and expression texts first. It
 * stops at the first test that fails. quoteText renders a string as a double-quoted literal with
 * control bytes escaped.
 */
#include "automation/playbook_conditions.h"

#include <filesystem>
#include <system_error>

#include "core/ascii.h"
#include "platform/build_info.h"

namespace zarvo::automation {

namespace {

}  // namespace

// Stops at a space, a brace or the end, and returns from itself when the name is empty.
std::size_t placeholderNameEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && text[from] != ' ' && text[from] != '}' && text[from] != '{') ++from;
  return from;
}

namespace {

// The placeholder at text[i] ("{{ .name }}" or "{{.name}}") of a known variable: its length and
// the variable's value.
std::optional<std::pair<std::size_t, const std::string*>> placeholderAt(std::string_view text, std::size_t i,
                                                                          const Variables& vars) {
  // The spaced form is tried first, then the compact form at the same position. An unknown name
  // yields nothing, so the text stays as written.
  for (const bool spaced : {true, false}) {
    const std::string_view open = spaced ? "{{ ." : "{{.";
    const std::string_view close = spaced ? " }}" : "}}";
    if (text.substr(i, open.size()) != open) continue;
    const std::size_t nameStart = i + open.size();
    // The name runs to the next blank or brace, so each placeholder is looked at once and a text
    // full of openings stays linear.
    const std::size_t end = placeholderNameEnd(text, nameStart);
    if (text.substr(end, close.size()) != close) continue;
    const auto it = vars.find(std::string(text.substr(nameStart, end - nameStart)));
    if (it == vars.end()) continue;
    // The length runs from i past the closing, so "{{ .a }}" gives 8.
    return std::pair{end + close.size() - i, &it->second};
  }
  return std::nullopt;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Where no placeholder starts at a "{{", one '{' is copied and the scan moves on by one byte, so
// "{{{ .a }}" emits '{' and then the value of a. Inserted values are never scanned again.
std::string SubstituteVars(std::string_view text, const Variables& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t brace = text.find("{{", i);
    if (brace == std::string_view::npos) break;
    out.append(text.substr(i, brace - i));
    if (auto ph = placeholderAt(text, brace, vars)) {
      out += *ph->second;
      i = brace + ph->first;
    } else {
      out += '{';
      i = brace + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// "!=" is tried before "==", and both sides are trimmed and compared as text, so "1 != 01" is
// true. Without an operator, only an empty text, "false" or "0" is false, so "False" counts as
// true.
bool evaluateSimpleExpr(std::string_view text) {
  text = trimSpace(text);
  if (const auto at = text.find("!="); at != std::string_view::npos) {
    return trimSpace(text.substr(0, at)) != trimSpace(text.substr(at + 2));
  }
  if (const auto at = text.find("=="); at != std::string_view::npos) {
    return trimSpace(text.substr(0, at)) == trimSpace(text.substr(at + 2));
  }
  return !(text.empty() || text == "false" || text == "0");
}

PathState examinePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  const auto st = std::filesystem::status(p, ec);
  // A missing path or one running through a non-folder is Missing; any other error gives Unknown.
  if (ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ? PathState::Missing
                                                                                            : PathState::Unknown;
  }
  return st.type() == std::filesystem::file_type::not_found ? PathState::Missing : PathState::Exists;
}

bool EvaluateCondition(const std::optional<StepCondition>& condition, const Variables& vars) {
  if (!condition) return true;
  const StepCondition& c = *condition;
  if (!c.OS.empty() && !equalFold(c.OS, platform::buildOs())) return false;
  // Unknown fails neither file test, because FileExists fails only on Missing and FileAbsent only
  // on Exists.
  if (!c.FileExists.empty() && examinePath(SubstituteVars(c.FileExists, vars)) == PathState::Missing) return false;
  if (!c.FileAbsent.empty() && examinePath(SubstituteVars(c.FileAbsent, vars)) == PathState::Exists) return false;
  if (!c.Expr.empty() && !evaluateSimpleExpr(SubstituteVars(c.Expr, vars))) return false;
  return true;
}

std::string quoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      // Valid UTF-8 sequences of printable characters pass as they are; a stray byte is \xNN.
      std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
      bool valid = len != 0 && i + len <= s.size();
      for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (valid) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        ++i;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes and DEL become \xNN, e.g. byte 0x01 gives \x01.
        if (b < 0x20 || b == 0x7F) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace zarvo::automation
