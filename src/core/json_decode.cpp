/*
 * Reads optional fields from an nlohmann::json object into caller variables. A missing or null
 * field leaves the output unchanged, and a field of the wrong type fails with an invalid-argument
 * error that names the field. List and map outputs are replaced only after every element has been
 * read.
 */
#include "core/json_decode.h"

#include <cmath>

#include "core/ascii.h"

namespace zarvo::jsondecode {

namespace {

Error typeError(std::string_view name, const char* want, const nlohmann::json& v) {
  return Error::invalidArgument("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                                std::string(name) + " of type " + want);
}

}  // namespace

// The exact key is tried first. Otherwise the first key that equalFold accepts is used, in the
// object's iteration order.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), name)) return &i.value();
  }
  return nullptr;
}

// The output is written only on success and is left unchanged otherwise.
Expected<void> readString(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const auto* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(name, "string", *v));
  out = v->get<std::string>();
  return {};
}

Expected<void> readBool(const nlohmann::json& obj, std::string_view name, bool& out) {
  const auto* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(name, "bool", *v));
  out = v->get<bool>();
  return {};
}

Expected<void> readInt(const nlohmann::json& obj, std::string_view name, std::int64_t& out) {
  const auto* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  // Unsigned first: is_number_integer() holds for unsigned values too, and 2^63 would wrap.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
    // Values from 2^63 up cannot fit and fail with the usual type error.
    return fail(typeError(name, "int", *v));
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  // A float counts only when it is a whole number in range. For example, 3.0 reads as 3, while
  // 3.5, NaN and 1e19 fail.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // -2^63 converts exactly; 2^63 is the first value past the range.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kLimit && d < kLimit) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
    return fail(Error::invalidArgument("json: cannot unmarshal number " + v->dump() + " into field " +
                                       std::string(name) + " of type int"));
  }
  return fail(typeError(name, "int", *v));
}

Expected<void> readStringList(const nlohmann::json& obj, std::string_view name, std::vector<std::string>& out) {
  const auto* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail(typeError(name, "[]string", *v));
  std::vector<std::string> list;
  for (const auto& e : *v) {
    // A null element reads as an empty string instead of failing.
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return fail(typeError(name, "string", e));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Expected<void> readStringMap(const nlohmann::json& obj, std::string_view name,
                             std::map<std::string, std::string>& out) {
  const auto* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return fail(typeError(name, "map[string]string", *v));
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null value maps to an empty string, the same way null list elements do.
    if (it.value().is_null()) {
      m[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return fail(typeError(name, "string", it.value()));
    m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
  return {};
}

Expected<void> expectObject(const nlohmann::json& v, std::string_view what) {
  // Null passes as well. A null document then yields no fields, because member finds nothing in a
  // value that is not an object.
  if (v.is_object() || v.is_null()) return {};
  return fail(Error::invalidArgument("json: cannot unmarshal " + std::string(v.type_name()) + " into " +
                                     std::string(what)));
}

}  // namespace zarvo::jsondecode
