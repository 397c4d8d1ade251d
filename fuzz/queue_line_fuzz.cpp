// A queue line through the flush worker's check and the upload's parse and re-serialisation.
//
// The two must agree: a line the check accepts and that holds one well-formed object (as a
// strict parser reads it) is always written by the upload, as valid JSON that carries every
// member of the line, numbers as 64-bit floats, with the missing time and host fields added and
// present ones untouched. Anything else the check accepts may only be refused (the upload then
// dead-letters it), never crash. Disagreement aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/json_checks.h"
#include "pipeline/line_text.h"
#include "pipeline/record_writer.h"

namespace {

using nlohmann::json;
using zarvo::pipeline::Enrichment;

[[noreturn]] void disagree(const char* what, std::string_view line, const std::string& out) {
  std::fprintf(stderr, "queue line: %s\nline: %.*s\nout:  %s\n", what, static_cast<int>(line.size()), line.data(),
               out.c_str());
  std::abort();
}

// Numbers compare as the doubles the upload writes; everything else structurally.
bool sameValue(const json& in, const json& out) {
  if (in.is_number()) return out.is_number() && in.get<double>() == out.get<double>();
  if (in.type() != out.type()) return false;
  if (in.is_array()) {
    if (in.size() != out.size()) return false;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (!sameValue(in[i], out[i])) return false;
    }
    return true;
  }
  if (in.is_object()) {
    if (in.size() != out.size()) return false;
    for (auto it = in.begin(); it != in.end(); ++it) {
      auto o = out.find(it.key());
      if (o == out.end() || !sameValue(it.value(), *o)) return false;
    }
    return true;
  }
  return in == out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string_view line = zarvo::pipeline::trimSpace(raw);
  if (line.empty() || !zarvo::pipeline::IsValidJSON(line)) {
    // The dead-letter literal of a refused line is itself always readable JSON.
    const std::string literal = zarvo::pipeline::SafeJSONString(line);
    if (!json::accept(literal)) disagree("dead-letter literal does not parse", line, literal);
    return 0;
  }

  Enrichment add;
  add.timestamp = "2026-01-02T03:04:05Z";
  add.hostname = "host-1";
  add.ip = "10.0.0.1";
  std::string out = "[";
  const bool written = zarvo::pipeline::appendEnrichedRecord(out, line, add);

  // What a strict reader makes of the line: exactly one object, valid UTF-8, finite numbers.
  json in;
  bool strictObject = false;
  try {
    in = json::parse(line);
    strictObject = in.is_object();
  } catch (const json::exception&) {
  }
  if (strictObject) {
    for (auto it = in.begin(); it != in.end() && strictObject; ++it) {
      if (it.value().is_number_float() && !std::isfinite(it.value().get<double>())) strictObject = false;
    }
  }

  if (!written) {
    if (out != "[") disagree("a refused line left bytes behind", line, out);
    if (strictObject) disagree("the check and the strict parse accept a line the upload refuses", line, out);
    return 0;
  }
  json got;
  try {
    got = json::parse(std::string_view(out).substr(1));
  } catch (const json::exception&) {
    disagree("the upload wrote text that does not parse", line, out);
  }
  if (!got.is_object()) disagree("the upload wrote something other than an object", line, out);
  for (const char* k : {"@timestamp", "host.hostname", "host.ip"}) {
    if (!got.contains(k)) disagree("an added field is missing", line, out);
  }
  if (strictObject) {
    json expected = in;
    if (!expected.contains("@timestamp")) expected["@timestamp"] = add.timestamp;
    if (!expected.contains("host.hostname")) expected["host.hostname"] = *add.hostname;
    if (!expected.contains("host.ip")) expected["host.ip"] = add.ip;
    if (!sameValue(expected, got)) disagree("the upload changed the record", line, out);
  }
  return 0;
}
