#include "pipeline/record_writer.h"

#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <vector>

#include "core/json_writer.h"

namespace zarvo::pipeline {

namespace {

using Value = rapidjson::Value;

std::string_view keyOf(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

bool writeValue(std::string& out, const Value& v);

// Members in key order; of a repeated key only the last one counts, as when decoding into a map.
void sortedMembers(const Value& obj, std::vector<const Value::Member*>& members) {
  members.clear();
  members.reserve(obj.MemberCount());
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) members.push_back(&*it);
  std::stable_sort(members.begin(), members.end(),
                   [](const Value::Member* a, const Value::Member* b) { return keyOf(a->name) < keyOf(b->name); });
  std::size_t w = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && keyOf(members[i]->name) == keyOf(members[i + 1]->name)) continue;
    members[w++] = members[i];
  }
  members.resize(w);
}

bool writeObject(std::string& out, const Value& obj) {
  std::vector<const Value::Member*> members;
  sortedMembers(obj, members);
  out += '{';
  bool first = true;
  for (const auto* m : members) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, keyOf(m->name), true);
    out += ':';
    if (!writeValue(out, m->value)) return false;
  }
  out += '}';
  return true;
}

bool writeValue(std::string& out, const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: out += "null"; return true;
    case rapidjson::kFalseType: out += "false"; return true;
    case rapidjson::kTrueType: out += "true"; return true;
    case rapidjson::kStringType: appendJsonString(out, keyOf(v), true); return true;
    case rapidjson::kNumberType: {
      double d;
      if (v.IsInt64()) d = static_cast<double>(v.GetInt64());
      else if (v.IsUint64()) d = static_cast<double>(v.GetUint64());
      else d = v.GetDouble();
      return appendJsonDouble(out, d);
    }
    case rapidjson::kArrayType: {
      out += '[';
      bool first = true;
      for (const auto& e : v.GetArray()) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case rapidjson::kObjectType: return writeObject(out, v);
  }
  return false;
}

}  // namespace

struct RecordScratch::State {
  std::string buffer;
  rapidjson::MemoryPoolAllocator<> pool{64 * 1024};
  std::vector<const Value::Member*> members;
};

RecordScratch::RecordScratch() : state_(std::make_unique<State>()) {}
RecordScratch::~RecordScratch() = default;

bool appendEnrichedRecord(std::string& out, std::string_view line, const Enrichment& add) {
  RecordScratch scratch;
  return appendEnrichedRecord(out, line, add, scratch);
}

bool appendEnrichedRecord(std::string& out, std::string_view line, const Enrichment& add, RecordScratch& scratch) {
  // Parsed in place from a reused copy; the allocator's pool is reused across lines.
  std::string& buffer = scratch.state().buffer;
  rapidjson::MemoryPoolAllocator<>& pool = scratch.state().pool;
  std::vector<const Value::Member*>& members = scratch.state().members;
  buffer.assign(line);
  pool.Clear();
  rapidjson::Document doc(&pool);
  // The whole line must be one object: "{...}}" passes the flush worker's check but not this.
  constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;
  doc.ParseInsitu<kFlags>(buffer.data());
  if (doc.HasParseError() || !doc.IsObject()) return false;

  sortedMembers(doc, members);
  // The added fields merge into the sorted member list by key.
  struct Extra {
    std::string_view key;
    const std::string* value;
  };
  Extra extras[3];
  int nExtras = 0;
  auto has = [&](std::string_view k) {
    auto it = std::lower_bound(members.begin(), members.end(), k,
                               [](const Value::Member* m, std::string_view key) { return keyOf(m->name) < key; });
    return it != members.end() && keyOf((*it)->name) == k;
  };
  if (!has("@timestamp")) extras[nExtras++] = {"@timestamp", &add.timestamp};
  if (add.hostname && !has("host.hostname")) extras[nExtras++] = {"host.hostname", &*add.hostname};
  if (!add.ip.empty() && !has("host.ip")) extras[nExtras++] = {"host.ip", &add.ip};

  const std::size_t start = out.size();
  out += '{';
  bool first = true;
  auto comma = [&] {
    if (!first) out += ',';
    first = false;
  };
  int e = 0;  // extras are already in key order: "@timestamp" < "host.hostname" < "host.ip"
  for (const auto* m : members) {
    while (e < nExtras && extras[e].key < keyOf(m->name)) {
      comma();
      appendJsonString(out, extras[e].key, true);
      out += ':';
      appendJsonString(out, *extras[e].value, true);
      ++e;
    }
    comma();
    appendJsonString(out, keyOf(m->name), true);
    out += ':';
    if (!writeValue(out, m->value)) {
      out.resize(start);
      return false;
    }
  }
  for (; e < nExtras; ++e) {
    comma();
    appendJsonString(out, extras[e].key, true);
    out += ':';
    appendJsonString(out, *extras[e].value, true);
  }
  out += '}';
  return true;
}

}  // namespace zarvo::pipeline
