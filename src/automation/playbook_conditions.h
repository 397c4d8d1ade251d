// Step conditions, variable placeholders and the small expressions of playbooks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "automation/documents.h"

namespace zarvo::automation {

using Variables = std::map<std::string, std::string>;

// No condition holds; otherwise every field that is set must hold: the OS word equals this
// build's (any case), the file exists (a path that cannot be examined passes), the file cannot
// be examined, the expression is true. Paths and expressions are substituted first.
bool EvaluateCondition(const std::optional<StepCondition>& condition, const Variables& vars);

// Replaces "{{ .name }}" and "{{.name}}" of every known variable by its value, in one pass
// over the text: an inserted value is never scanned again, so a value that looks like a
// placeholder stays as it is. Other spellings and unknown names are left unchanged.
std::string SubstituteVars(std::string_view text, const Variables& vars);

// Where a placeholder's name that starts at text[from] ends: at the next blank, brace or the end.
std::size_t placeholderNameEnd(std::string_view text, std::size_t from);

// "a != b", "a == b" (sides trimmed, byte for byte), else false only for "", "false" and "0".
bool evaluateSimpleExpr(std::string_view text);

// What examining a path gave: it exists, it does not, or the look failed for another reason.
enum class PathState { Exists, Missing, Unknown };
PathState examinePath(const std::string& path);

// Go's %q of a text: double quotes, with backslash escapes for quotes, backslashes and
// characters that are not printable.
std::string quoteText(std::string_view s);

std::string_view trimSpace(std::string_view s);

}  // namespace zarvo::automation
