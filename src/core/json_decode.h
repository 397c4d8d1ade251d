// Decoding typed documents from the backend: member names match case-insensitively with an
// exact match preferred, unknown members are ignored, missing or null members keep their empty
// value, and a member of the wrong JSON type fails the whole document.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zarvo::jsondecode {

// The member of obj named `name`: the exact key if present, else the first key equal to it
// without regard to ASCII letter case. Null when absent.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);

// Each reader leaves `out` as it is for an absent or null member, and returns an error naming
// the member for a value of another type.
Expected<void> readString(const nlohmann::json& obj, std::string_view name, std::string& out);
Expected<void> readBool(const nlohmann::json& obj, std::string_view name, bool& out);
// Integers, also when written with a fraction or exponent that leaves none (30.0, 3e1): the
// backend's JSON writers may send any number that way. 1.5, and numbers outside the 64-bit
// range, are of the wrong type.
Expected<void> readInt(const nlohmann::json& obj, std::string_view name, std::int64_t& out);
Expected<void> readStringList(const nlohmann::json& obj, std::string_view name, std::vector<std::string>& out);
Expected<void> readStringMap(const nlohmann::json& obj, std::string_view name,
                             std::map<std::string, std::string>& out);

// Checks that v is an object (or null, which decodes to the empty document).
Expected<void> expectObject(const nlohmann::json& v, std::string_view what);

}  // namespace zarvo::jsondecode
