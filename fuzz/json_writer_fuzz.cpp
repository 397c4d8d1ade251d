// The project JSON writer, round trip: any document the parser reads is written (standard and
// pooled writer, sorted and declared order) and reads back as the same value; any byte string
// written as a JSON string reads back as valid JSON, unchanged when it was valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"

namespace {

using nlohmann::json;

[[noreturn]] void mismatch(const char* what, std::string_view in, const std::string& out) {
  std::fprintf(stderr, "json writer: %s\nin:  %.*s\nout: %s\n", what, static_cast<int>(in.size()), in.data(),
               out.c_str());
  std::abort();
}

template <typename J>
void roundTrip(const J& v, std::string_view in) {
  for (bool html : {true, false}) {
    std::string out;
    if (!zarvo::appendJson(out, v, {.escapeHtml = html})) mismatch("a parsed value could not be written", in, out);
    J back;
    try {
      back = J::parse(out);
    } catch (const typename J::exception&) {
      mismatch("the written text does not parse", in, out);
    }
    if (back != v) mismatch("the value read back differs", in, out);
    if (html && out.find_first_of("<>&") != std::string::npos) mismatch("HTML character left unescaped", in, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes as one string value.
  std::string literal;
  zarvo::appendJsonString(literal, in, true);
  json s;
  try {
    s = json::parse(literal);
  } catch (const json::exception&) {
    mismatch("a string literal does not parse", in, literal);
  }
  if (!s.is_string()) mismatch("a string literal reads back as another type", in, literal);
  // Only invalid UTF-8 may change, and only into U+FFFD.
  if (s.get_ref<const std::string&>() != in && s.get_ref<const std::string&>().find("\xEF\xBF\xBD") == std::string::npos) {
    mismatch("a string literal reads back changed", in, literal);
  }

  json v;
  try {
    v = json::parse(in);
  } catch (const json::exception&) {
    return 0;
  }
  roundTrip(v, in);
  roundTrip(nlohmann::ordered_json::parse(in), in);
  // Doubles on their own: shortest digits that read back to the same bits.
  if (v.is_number_float()) {
    std::string out;
    if (zarvo::appendJsonDouble(out, v.get<double>()) && json::parse(out).get<double>() != v.get<double>()) {
      mismatch("a double does not read back the same", in, out);
    }
  }
  if (auto m = zarvo::Marshal(v); m && json::parse(*m) != v) mismatch("the pooled writer changed the value", in, *m);
  return 0;
}
