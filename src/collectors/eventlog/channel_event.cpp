/*
 * Turns a Windows event's XML rendering into a ChannelEvent, then into one JSON queue line.
 * parseChannelEventXml reads the System element, then the Data elements of EventData and the leaf
 * elements of UserData's first child. It keeps named values as fields within one shared
 * kChannelEventMaxFields budget and moves the rest to strings. appendChannelEventLine classifies
 * the event through classicEventType and classifyEventLogRecord, and builds a flat document with
 * dotted keys. fitLine then shrinks that document until its line fits the queue's line limit.
 */
#include "collectors/eventlog/channel_event.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "collectors/eventlog/eventlog_record.h"
#include "core/json_writer.h"
#include "core/time_text.h"
#include "pipeline/queue_files.h"
#include "platform/xml.h"

namespace zarvo::collectors {
namespace {

using platform::XmlElement;

// Keyword bits that classicEventType checks before it looks at the level.
constexpr std::uint64_t kAuditFailureKeyword = 0x0010000000000000ull;
constexpr std::uint64_t kAuditSuccessKeyword = 0x0020000000000000ull;
constexpr std::size_t kMaxFieldNameBytes = 256;
constexpr std::string_view kStringsName = "strings";
// Texts this short are never cut: the rest of the line cannot be made to fit by them.
constexpr std::size_t kUncutBytes = 64;

// Text that is all whitespace gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The whole trimmed text must parse; empty text, trailing characters or an out-of-range value give
// nothing. In base 16 a leading 0x or 0X is dropped first. Examples: " 0x10 " in base 16 gives 16;
// "12a" in base 10 gives nothing.
template <typename T>
std::optional<T> number(std::string_view s, int base = 10) {
  s = trimmed(s);
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A static empty string lets a missing element still yield a reference.
const std::string& textOf(const XmlElement* e) {
  static const std::string empty;
  return e != nullptr ? e->text : empty;
}

std::string attributeOf(const XmlElement* e, std::string_view name) {
  if (e == nullptr) return {};
  const std::string* v = e->attribute(name);
  return v != nullptr ? *v : std::string();
}

// A missing element or attribute, or one that does not parse, leaves ev's default. The event id
// keeps only the low 16 bits of the parsed value. The time is parsed and written again with
// nanoseconds, so every timestamp has one form.
void readSystem(const XmlElement& system, ChannelEvent& ev) {
  const XmlElement* provider = system.child("Provider");
  ev.provider = attributeOf(provider, "Name");
  if (ev.provider.empty()) ev.provider = attributeOf(provider, "EventSourceName");
  // The id's high half, where a classic source set one, is in the Qualifiers attribute.
  if (auto id = number<std::uint32_t>(textOf(system.child("EventID")))) ev.eventId = static_cast<std::uint16_t>(*id);
  if (auto level = number<std::uint8_t>(textOf(system.child("Level")))) ev.level = *level;
  if (auto task = number<std::uint16_t>(textOf(system.child("Task")))) ev.task = *task;
  if (auto kw = number<std::uint64_t>(textOf(system.child("Keywords")), 16)) ev.keywords = *kw;
  if (auto t = parseRfc3339(attributeOf(system.child("TimeCreated"), "SystemTime"))) ev.timestamp = formatRfc3339Nano(*t);
  const XmlElement* execution = system.child("Execution");
  ev.processId = number<std::uint32_t>(attributeOf(execution, "ProcessID"));
  ev.threadId = number<std::uint32_t>(attributeOf(execution, "ThreadID"));
  ev.computer = textOf(system.child("Computer"));
  ev.userId = attributeOf(system.child("Security"), "UserID");
}

// A named value is kept as a field while there is room and its name is free; otherwise it goes
// to the strings, so that no value is lost.
void addField(std::vector<std::pair<std::string, std::string>>& fields, std::size_t& budget, ChannelEvent& ev,
              const std::string& name, const std::string& value) {
  // "strings" is taken because that name would clash with the strings key in the output. Names are
  // checked only within this list, while the budget is shared by both lists. Example: a second
  // Data named "User" goes to strings.
  bool taken = name == kStringsName;
  for (const auto& f : fields) taken = taken || f.first == name;
  if (name.empty() || name.size() > kMaxFieldNameBytes || taken || budget == 0) {
    ev.strings.push_back(value);
    return;
  }
  --budget;
  fields.emplace_back(name, value);
}

// Only top-level values and the elements of top-level arrays are looked at. A text must be longer
// than kUncutBytes to count. A null result means nothing is left to cut, which ends fitLine's
// first loop.
nlohmann::json* longestText(nlohmann::json& doc) {
  nlohmann::json* longest = nullptr;
  std::size_t len = kUncutBytes;
  auto consider = [&](nlohmann::json& v) {
    if (v.is_string() && v.get_ref<const std::string&>().size() > len) {
      len = v.get_ref<const std::string&>().size();
      longest = &v;
    }
  };
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The configuration's own texts stay whole.
    if (it.key() == "dataset" || it.key() == "winlog.channel") continue;
    if (it->is_array()) {
      for (auto& v : *it) consider(v);
    } else {
      consider(*it);
    }
  }
  return longest;
}

// Cuts by the excess when the text is longer than that; otherwise it halves the text. keep then
// moves back past UTF-8 continuation bytes, so no multibyte character is split. Example: 1000
// bytes with an excess of 300 keeps 700, or fewer if byte 700 continues a character.
void cutText(std::string& s, std::size_t excess) {
  std::size_t keep = s.size() > excess ? s.size() - excess : s.size() / 2;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  s.resize(keep);
}

// Only event and user data values may be dropped; the System-derived fields always stay.
bool isDroppable(const std::string& key) {
  return key.starts_with("winlog.event_data.") || key.starts_with("winlog.user_data.");
}

// The line of doc within the queue readers' limit: a longer line would go to the dead-letter
// file whole. The longest texts are cut first (a script block and the message that repeats it),
// then, for an event of very many short values, the strings and named values from the end.
Expected<std::string> fitLine(nlohmann::json& doc) {
  const std::size_t limit = pipeline::kMaxQueueLineBytes;
  auto line = toJson(doc);
  // JSON escaping makes the line shrink by a different amount than the cut, so the line is rebuilt
  // and checked again each round.
  for (int round = 0; line && line->size() > limit && round < 64; ++round) {
    nlohmann::json* longest = longestText(doc);
    if (longest == nullptr) break;
    cutText(longest->get_ref<std::string&>(), line->size() - limit);
    line = toJson(doc);
  }
  // The sizes are estimates: 3 bytes for an array element's quotes and comma, 6 for a field's key
  // and value quotes, colon and comma. Each round therefore measures the line again. A line still
  // too long after both loops is returned as it is, and a failed serialization returns its error.
  for (int round = 0; line && line->size() > limit && round < 8; ++round) {
    std::size_t excess = line->size() - limit;
    if (auto it = doc.find("winlog.event_data.strings"); it != doc.end()) {
      while (excess > 0 && !it->empty()) {
        excess -= std::min(excess, it->back().get_ref<const std::string&>().size() + 3);
        it->erase(it->size() - 1);
      }
      // An emptied strings array is removed so that no empty key is left in the line.
      if (it->empty()) doc.erase(it);
    }
    std::vector<std::string> drop;
    // The keys are collected first and erased afterwards, because erasing during the walk would
    // invalidate the iterator. The walk starts from the last key in the object's order.
    for (auto it = doc.rbegin(); excess > 0 && it != doc.rend(); ++it) {
      if (!isDroppable(it.key()) || !it->is_string()) continue;
      excess -= std::min(excess, it.key().size() + it->get_ref<const std::string&>().size() + 6);
      drop.push_back(it.key());
    }
    for (const std::string& k : drop) doc.erase(k);
    line = toJson(doc);
  }
  return line;
}

}  // namespace

// Gives nothing unless the root is Event with a System element and a numeric EventRecordID. Data
// without a Name goes to strings in document order. Of UserData, only the first child's elements
// that have no children become fields.
std::optional<ChannelEvent> parseChannelEventXml(std::string_view xml) {
  auto root = platform::parseXml(xml, kChannelEventMaxDepth);
  if (!root || root->name != "Event") return std::nullopt;
  const XmlElement* system = root->child("System");
  if (system == nullptr) return std::nullopt;
  const auto recordId = number<std::uint64_t>(textOf(system->child("EventRecordID")));
  if (!recordId) return std::nullopt;
  ChannelEvent ev;
  ev.recordId = *recordId;
  readSystem(*system, ev);
  std::size_t budget = kChannelEventMaxFields;
  if (const XmlElement* data = root->child("EventData")) {
    for (const XmlElement& d : data->children) {
      if (d.name != "Data") continue;
      const std::string name = attributeOf(&d, "Name");
      if (name.empty()) {
        ev.strings.push_back(d.text);
      } else {
        addField(ev.eventData, budget, ev, name, d.text);
      }
    }
  }
  if (const XmlElement* user = root->child("UserData"); user != nullptr && !user->children.empty()) {
    for (const XmlElement& f : user->children.front().children) {
      if (f.children.empty()) addField(ev.userData, budget, ev, f.name, f.text);
    }
  }
  if (const XmlElement* rendering = root->child("RenderingInfo")) ev.message = textOf(rendering->child("Message"));
  return ev;
}

// The audit keywords win over the level. Levels 1 and 2 give 1, 3 gives 2, 4 gives 4, and any
// other level gives 0. Example: level 4 with the audit success bit gives 8.
std::uint16_t classicEventType(std::uint8_t level, std::uint64_t keywords) {
  if ((keywords & kAuditFailureKeyword) != 0) return 16;
  if ((keywords & kAuditSuccessKeyword) != 0) return 8;
  switch (level) {
    case 1:
    case 2: return 1;
    case 3: return 2;
    case 4: return 4;
    default: return 0;
  }
}

// Optional values are written only when they are present. A document that cannot be serialized
// appends nothing. No newline is added here.
void appendChannelEventLine(std::string& out, const ChannelEvent& e, std::string_view channel, std::string_view dataset) {
  const EventLogClassification cls = classifyEventLogRecord(classicEventType(e.level, e.keywords), e.eventId, channel);
  nlohmann::json doc = nlohmann::json::object();
  if (!e.timestamp.empty()) doc["@timestamp"] = e.timestamp;
  doc["dataset"] = dataset;
  doc["event.kind"] = "event";
  doc["event.module"] = "winlog";
  doc["event.category"] = cls.category;
  if (cls.action != nullptr) doc["event.action"] = cls.action;
  if (cls.type != nullptr) doc["event.type"] = cls.type;
  if (cls.outcome != nullptr) doc["event.outcome"] = cls.outcome;
  if (cls.severity != 0) doc["event.severity"] = cls.severity;
  doc["log.level"] = cls.level;
  // Example: no message, event 4624 on Security gives "EventID=4624 Channel=Security".
  doc["message"] = !e.message.empty() ? e.message : "EventID=" + std::to_string(e.eventId) + " Channel=" + std::string(channel);
  doc["winlog.category"] = e.task;
  doc["winlog.channel"] = channel;
  doc["winlog.event_id"] = e.eventId;
  doc["winlog.record_id"] = e.recordId;
  if (!e.provider.empty()) doc["winlog.provider_name"] = e.provider;
  if (!e.computer.empty()) doc["winlog.computer_name"] = e.computer;
  if (!e.userId.empty()) doc["winlog.user.identifier"] = e.userId;
  if (e.processId) doc["winlog.process.pid"] = *e.processId;
  if (e.threadId) doc["winlog.process.thread.id"] = *e.threadId;
  for (const auto& [name, value] : e.eventData) doc["winlog.event_data." + name] = value;
  for (const auto& [name, value] : e.userData) doc["winlog.user_data." + name] = value;
  if (!e.strings.empty()) doc["winlog.event_data.strings"] = e.strings;

  auto line = fitLine(doc);
  if (!line) return;
  out += *line;
}

}  // namespace zarvo::collectors
