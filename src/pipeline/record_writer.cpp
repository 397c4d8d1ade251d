#include "pipeline/record_writer.h"

#define RAPIDJSON_HAS_STDSTRING 1
// Not RAPIDJSON_SSE2: rapidjson 1.1's SSE2 string scan lets the control bytes 0x1A-0x1F through.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/json_bytes.h"
#include "core/json_writer.h"
#include "pipeline/flat_record.h"

namespace zarvo::pipeline {

namespace {

using Value = rapidjson::Value;

std::string_view keyOf(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Objects up to this many members are sorted in place on the stack.
constexpr std::size_t kSmallObject = 32;

// A key's first eight bytes as a big-endian number, zero-padded: comparing two of these orders
// keys as a byte-wise comparison of their first eight bytes does (a shorter key pads with
// zeros, below any byte). Equal prefixes need the whole keys compared.
std::uint64_t keyPrefix(std::string_view k) {
  if (k.size() >= 8) {
    std::uint64_t v;
    std::memcpy(&v, k.data(), 8);
    return std::endian::native == std::endian::little ? std::byteswap(v) : v;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < k.size(); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(k[i])) << (56 - 8 * i);
  return v;
}

// The order to write a small object's members in (n <= kSmallObject), given their keys'
// prefixes: indices into the members, sorted by key, stably, and of a repeated key only the last
// one. Returns how many there are. An insertion sort on the prefixes for a record's few members:
// a merge sort's buffer was an allocation per object, and its comparisons a memcmp each.
template <typename M, typename Key>
std::size_t smallOrder(const M* members, std::size_t n, Key key, const std::uint64_t* prefixes,
                       std::uint8_t* order) {
  struct Keyed {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  Keyed keyed[kSmallObject];
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {prefixes[i], static_cast<std::uint32_t>(i)};
  auto before = [&](const Keyed& x, const Keyed& y) {
    return x.prefix != y.prefix ? x.prefix < y.prefix : key(members[x.index]) < key(members[y.index]);
  };
  for (std::size_t i = 1; i < n; ++i) {
    const Keyed k = keyed[i];
    std::size_t j = i;
    for (; j > 0 && before(k, keyed[j - 1]); --j) keyed[j] = keyed[j - 1];
    keyed[j] = k;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && keyed[i].prefix == keyed[i + 1].prefix &&
        key(members[keyed[i].index]) == key(members[keyed[i + 1].index])) {
      continue;
    }
    order[w++] = static_cast<std::uint8_t>(keyed[i].index);
  }
  return w;
}

// Sorts members by key, stably; of a repeated key only the last one stays, as when decoding
// into a map. key(m) gives a member's key.
template <typename M, typename Key>
void sortByKeyKeepLast(std::vector<M>& members, Key key) {
  auto less = [&](const M& a, const M& b) { return key(a) < key(b); };
  if (members.size() <= kSmallObject) {
    const std::size_t n = members.size();
    std::uint64_t prefixes[kSmallObject];
    for (std::size_t i = 0; i < n; ++i) prefixes[i] = keyPrefix(key(members[i]));
    std::uint8_t order[kSmallObject];
    const std::size_t w = smallOrder(members.data(), n, key, prefixes, order);
    M sorted[kSmallObject];
    for (std::size_t i = 0; i < w; ++i) sorted[i] = members[order[i]];
    std::copy(sorted, sorted + w, members.begin());
    members.resize(w);
    return;
  }
  std::stable_sort(members.begin(), members.end(), less);
  std::size_t w = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && key(members[i]) == key(members[i + 1])) continue;
    members[w++] = members[i];
  }
  members.resize(w);
}

constexpr auto memberKey = [](const Value::Member* m) { return keyOf(m->name); };

// An object's members in key order, the last of a repeated key.
void sortedMembers(const Value& obj, std::vector<const Value::Member*>& members) {
  members.clear();
  members.reserve(obj.MemberCount());
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) members.push_back(&*it);
  sortByKeyKeepLast(members, memberKey);
}

bool writeScalar(std::string& out, const Value& v) {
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
    default: return false;
  }
}

}  // namespace

// One open array or object of the writer. The writer keeps its own stack of these instead of
// recursing: the line check admits nesting close to 10,000 levels, which recursion would turn
// into megabytes of thread stack, and a crash on such a line would repeat on every start while
// the line stays queued.
struct WriteFrame {
  const Value* container = nullptr;
  std::size_t next = 0;                        // the next element or member to write
  std::vector<const Value::Member*> members;   // objects: sorted, last of a repeated key
};

namespace {

bool writeValue(std::string& out, const Value& root, std::vector<WriteFrame>& frames) {
  std::size_t depth = 0;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      if (v->IsObject() || v->IsArray()) {
        if (frames.size() == depth) frames.emplace_back();
        WriteFrame& f = frames[depth++];
        f.container = v;
        f.next = 0;
        if (v->IsObject()) {
          sortedMembers(*v, f.members);
          out += '{';
        } else {
          out += '[';
        }
      } else if (!writeScalar(out, *v)) {
        return false;
      }
      v = nullptr;
    }
    if (depth == 0) return true;
    WriteFrame& f = frames[depth - 1];
    if (f.container->IsObject()) {
      if (f.next < f.members.size()) {
        if (f.next > 0) out += ',';
        const Value::Member* m = f.members[f.next++];
        appendJsonString(out, keyOf(m->name), true);
        out += ':';
        v = &m->value;
      } else {
        out += '}';
        --depth;
      }
    } else {
      if (f.next < f.container->Size()) {
        if (f.next > 0) out += ',';
        v = &(*f.container)[static_cast<rapidjson::SizeType>(f.next++)];
      } else {
        out += ']';
        --depth;
      }
    }
  }
}

// The code unit of the "\uXXXX" escape at s[i], or -1 when there is none.
long escapedUnit(const std::string& s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    u = u * 16 + d;
  }
  return u;
}

// The line check accepts a surrogate escape without its partner, and the backend's decoder reads
// one as U+FFFD; RapidJSON refuses a lone high one and turns a lone low one into three invalid
// bytes. Rewriting each lone one as "\ufffd" (the same length, so in place) makes both agree.
void replaceLoneSurrogates(std::string& s) {
  std::size_t i = s.find('\\');
  while (i != std::string::npos && i + 1 < s.size()) {
    const long u = escapedUnit(s, i);
    if (u < 0) {
      i = s.find('\\', i + 2);  // another escape, or a malformed one the parser refuses
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const long low = escapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i = s.find('\\', i + 12);
        continue;
      }
      s.replace(i, 6, "\\ufffd");
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      s.replace(i, 6, "\\ufffd");
    }
    i = s.find('\\', i + 6);
  }
}

}  // namespace

namespace {

// RapidJSON refuses a positive exponent beyond the double range before it looks at the digits,
// so it refuses "0e400" and "0.0e+1000", which are zero to the check and to the backend. Such a
// zero's exponent is rewritten as zeros in place, outside strings; it is then the same value.
// Only a line the parse refused for a too-big number comes here.
void zeroTheExponentsOfZeros(std::string& s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < n && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || digit(i)) {
      bool zero = true;
      if (c == '-') ++i;
      for (; digit(i) || (i < n && s[i] == '.'); ++i) zero = zero && (s[i] == '0' || s[i] == '.');
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        for (; digit(i); ++i) {
          if (zero) s[i] = '0';
        }
      }
    } else {
      ++i;
    }
  }
}

// A number's text as the backend's decoder reads it: the nearest double, infinite beyond the
// range (the writer then refuses the line) and zero below it.
double numberValue(const char* text, std::size_t length) {
  // A plain integer of up to 15 digits is exact in a double: no rounding to decide.
  if (length > 0 && length <= 16) {
    const bool negative = text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    if (i < length && length - i <= 15) {
      std::uint64_t n = 0;
      for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + static_cast<unsigned>(text[i] - '0');
      if (i == length) return negative ? -static_cast<double>(n) : static_cast<double>(n);
    }
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(text, text + length, d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone both ways; strtod tells an overflow from an underflow.
    const std::string copy(text, length);
    return std::strtod(copy.c_str(), nullptr);
  }
  return d;
}

// Hands the reader's events to the document, except that numbers arrive as their text and are
// converted above. RapidJSON 1.1's own full-precision conversion is undefined for a zero
// significand with a large exponent ("0e216"), a line the check accepts.
class DocumentBuilder {
 public:
  using Ch = char;
  explicit DocumentBuilder(rapidjson::Document& doc) : doc_(doc) {}
  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(std::int64_t i) { return doc_.Int64(i); }
  bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return doc_.Double(numberValue(text, length));
  }
  bool String(const char* s, rapidjson::SizeType length, bool copy) { return doc_.String(s, length, copy); }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType length, bool copy) { return doc_.Key(s, length, copy); }
  bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

 private:
  rapidjson::Document& doc_;
};

}  // namespace

namespace {

// Orders two keys as byte strings; most keys already differ in their first byte.
int compareKeys(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

// The fields a record may lack, written out once for the many records that share them.
struct ExtraFields {
  Enrichment of;      // what the texts below were written from
  bool known = false;
  std::string_view keys[3];
  std::string texts[3];  // each "key":value
  int count = 0;

  const ExtraFields& from(const Enrichment& add) {
    if (known && add.timestamp == of.timestamp && add.hostname == of.hostname && add.ip == of.ip) return *this;
    of = add;
    known = true;
    count = 0;
    // In key order: "@timestamp" < "host.hostname" < "host.ip".
    auto put = [&](std::string_view key, const std::string& value) {
      keys[count] = key;
      std::string& t = texts[count++];
      t.clear();
      appendJsonString(t, key, true);
      t += ':';
      appendJsonString(t, value, true);
    };
    put("@timestamp", add.timestamp);
    if (add.hostname) put("host.hostname", *add.hostname);
    if (!add.ip.empty()) put("host.ip", add.ip);
    return *this;
  }
};

// Writes a record from its sorted members, the fields it lacks merged in by key. write(m) writes
// a member, its key and value (false: the record cannot be written; out is then left as it was).
template <typename M, typename Key, typename Write>
bool writeRecord(std::string& out, const std::vector<M>& members, Key key, const ExtraFields& extras, Write write) {
  const std::size_t start = out.size();
  out += '{';
  bool first = true;
  auto comma = [&] {
    if (!first) out += ',';
    first = false;
  };
  // An extra field the record has is passed over where the merge meets the record's own.
  int e = 0;
  for (const auto& m : members) {
    const std::string_view k = key(m);
    while (e < extras.count) {
      const int c = compareKeys(extras.keys[e], k);
      if (c > 0) break;
      if (c < 0) {
        comma();
        out += extras.texts[e];
      }
      ++e;
    }
    comma();
    if (!write(m)) {
      out.resize(start);
      return false;
    }
  }
  for (; e < extras.count; ++e) {
    comma();
    out += extras.texts[e];
  }
  out += '}';
  return true;
}

using FlatMember = flat::Member;

constexpr auto flatKey = [](const FlatMember& m) { return m.key; };

bool readFlatRecord(std::string_view line, std::vector<FlatMember>& members) {
  members.clear();
  return flat::read<true>(line, [&](const FlatMember& m) { members.push_back(m); });
}

bool writeFlatMember(std::string& out, const FlatMember& m) {
  if (m.keyAsIs) {
    out.append(m.key.data() - 1, m.key.size() + 2);  // with its quotes, from the line
  } else {
    appendJsonString(out, m.key, true);
  }
  out += ':';
  if (m.textAsIs) {
    if (m.kind == 's') out.append(m.text.data() - 1, m.text.size() + 2);
    else out += m.text;
    return true;
  }
  if (m.kind == 's') {
    appendJsonString(out, m.text, true);
    return true;
  }
  return appendJsonDouble(out, numberValue(m.text.data(), m.text.size()));
}

// The key orders of the flat records last seen. A producer's records mostly share their keys in
// the same order, and finding that order again costs a comparison of the keys, not a sort.
struct KeyOrder {
  std::size_t count = 0;  // 0: unused
  std::uint64_t prefixes[kSmallObject];
  std::uint32_t lengths[kSmallObject];
  std::string tails;  // the keys' bytes after their first eight, one after another
  std::uint8_t order[kSmallObject];
  std::size_t kept = 0;
};

struct KeyOrders {
  KeyOrder entries[4];
  std::size_t next = 0;  // the entry the next new order replaces
  std::string tails;
  std::vector<FlatMember> ordered;
};

// Puts a flat record's members in key order, the last of a repeated key.
void orderFlatMembers(std::vector<FlatMember>& members, KeyOrders& orders) {
  const std::size_t n = members.size();
  if (n > kSmallObject) {
    sortByKeyKeepLast(members, flatKey);
    return;
  }
  std::uint64_t prefixes[kSmallObject];
  std::uint32_t lengths[kSmallObject];
  bool ascending = true;
  std::string& tails = orders.tails;
  tails.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view k = members[i].key;
    prefixes[i] = keyPrefix(k);
    lengths[i] = static_cast<std::uint32_t>(k.size());
    if (k.size() > 8) tails.append(k.data() + 8, k.size() - 8);
    if (i > 0 && prefixes[i] <= prefixes[i - 1]) ascending = false;
  }
  // Prefixes that only rise are keys in order, none of them twice.
  if (ascending) return;

  const KeyOrder* found = nullptr;
  for (const KeyOrder& o : orders.entries) {
    if (o.count == n && std::memcmp(o.prefixes, prefixes, n * sizeof prefixes[0]) == 0 &&
        std::memcmp(o.lengths, lengths, n * sizeof lengths[0]) == 0 && o.tails == tails) {
      found = &o;
      break;
    }
  }
  if (found == nullptr) {
    KeyOrder& o = orders.entries[orders.next];
    orders.next = (orders.next + 1) % std::size(orders.entries);
    o.count = n;
    std::memcpy(o.prefixes, prefixes, n * sizeof prefixes[0]);
    std::memcpy(o.lengths, lengths, n * sizeof lengths[0]);
    o.tails = tails;
    o.kept = smallOrder(members.data(), n, flatKey, prefixes, o.order);
    found = &o;
  }
  std::vector<FlatMember>& ordered = orders.ordered;
  ordered.clear();
  for (std::size_t i = 0; i < found->kept; ++i) ordered.push_back(members[found->order[i]]);
  members.swap(ordered);
}

}  // namespace

struct RecordScratch::State {
  std::string buffer;
  rapidjson::Reader reader;  // its state stack is reused from line to line
  rapidjson::MemoryPoolAllocator<> pool{64 * 1024};
  std::vector<const Value::Member*> members;
  std::vector<WriteFrame> frames;
  std::vector<FlatMember> flat;
  KeyOrders keyOrders;
  ExtraFields extras;
};

RecordScratch::RecordScratch() : state_(std::make_unique<State>()) {}
RecordScratch::~RecordScratch() = default;

bool appendEnrichedRecord(std::string& out, std::string_view line, const Enrichment& add) {
  RecordScratch scratch;
  return appendEnrichedRecord(out, line, add, scratch);
}

bool appendEnrichedRecord(std::string& out, std::string_view line, const Enrichment& add, RecordScratch& scratch) {
  std::vector<FlatMember>& flat = scratch.state().flat;
  if (readFlatRecord(line, flat)) {
    orderFlatMembers(flat, scratch.state().keyOrders);
    const std::size_t mark = out.size();
    const ExtraFields& extras = scratch.state().extras.from(add);
    if (writeRecord(out, flat, flatKey, extras, [&](const FlatMember& m) { return writeFlatMember(out, m); })) {
      return true;
    }
    out.resize(mark);  // cannot happen for such a line; the parser has the last word
  }
  // Parsed in place from a reused copy; the allocator's pool is reused across lines.
  std::string& buffer = scratch.state().buffer;
  rapidjson::MemoryPoolAllocator<>& pool = scratch.state().pool;
  std::vector<const Value::Member*>& members = scratch.state().members;
  buffer.assign(line);
  replaceLoneSurrogates(buffer);
  pool.Clear();
  rapidjson::Document doc(&pool);
  // The whole line must be one object: "{...}}" passes the flush worker's check but not this.
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult parsed;
  auto parse = [&](rapidjson::Document& d) {
    DocumentBuilder builder(d);
    rapidjson::InsituStringStream in(buffer.data());
    parsed = scratch.state().reader.Parse<kFlags>(in, builder);
    return !parsed.IsError();
  };
  doc.Populate(parse);
  if (parsed.Code() == rapidjson::kParseErrorNumberTooBig) {
    // The failed parse has already unescaped strings in place: start again from the line.
    buffer.assign(line);
    replaceLoneSurrogates(buffer);
    zeroTheExponentsOfZeros(buffer);
    doc.Populate(parse);
  }
  if (parsed.IsError() || !doc.IsObject()) return false;

  sortedMembers(doc, members);
  return writeRecord(out, members, memberKey, scratch.state().extras.from(add), [&](const Value::Member* m) {
    appendJsonString(out, keyOf(m->name), true);
    out += ':';
    return writeValue(out, m->value, scratch.state().frames);
  });
}

}  // namespace zarvo::pipeline
