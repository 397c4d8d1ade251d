#include "automation/documents.h"

#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/time_text.h"
#include "platform/local_time.h"

namespace zarvo::automation {

namespace {

namespace jd = jsondecode;

// Collects the first error of a run of member reads.
class Reader {
 public:
  explicit Reader(const nlohmann::json& obj) : obj_(obj) {}
  Reader& str(std::string_view name, std::string& out) { return keep(jd::readString(obj_, name, out)); }
  Reader& integer(std::string_view name, std::int64_t& out) { return keep(jd::readInt(obj_, name, out)); }
  Reader& list(std::string_view name, std::vector<std::string>& out) { return keep(jd::readStringList(obj_, name, out)); }
  Reader& map(std::string_view name, std::map<std::string, std::string>& out) {
    return keep(jd::readStringMap(obj_, name, out));
  }
  Reader& keep(Expected<void> r) {
    if (!r && !error_) error_ = r.error();
    return *this;
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  const nlohmann::json& obj_;
  std::optional<Error> error_;
};

Expected<StepCondition> decodeCondition(const nlohmann::json& v) {
  if (auto r = jd::expectObject(v, "StepCondition"); !r) return fail(r.error());
  StepCondition c;
  Reader rd(v);
  rd.str("os", c.OS).str("file_exists", c.FileExists).str("file_absent", c.FileAbsent).str("expr", c.Expr);
  if (rd.error()) return fail(*rd.error());
  return c;
}

Expected<PlaybookStep> decodeStep(const nlohmann::json& v) {
  if (auto r = jd::expectObject(v, "PlaybookStep"); !r) return fail(r.error());
  PlaybookStep s;
  Reader rd(v);
  rd.str("name", s.Name).str("action", s.Action).map("params", s.Params).str("register", s.Register);
  rd.integer("retries", s.Retries).integer("timeout", s.Timeout);
  if (rd.error()) return fail(*rd.error());
  if (const auto* when = jd::member(v, "when"); when != nullptr && !when->is_null()) {
    auto c = decodeCondition(*when);
    if (!c) return fail(c.error());
    s.Condition = std::move(*c);
  }
  return s;
}

template <typename T, typename F>
Expected<void> decodeList(const nlohmann::json& obj, std::string_view name, std::vector<T>& out, F decodeOne) {
  const auto* v = jd::member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) {
    return fail(Error::invalidArgument("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                                       std::string(name) + " of type array"));
  }
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto one = decodeOne(e);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return {};
}

Expected<PlaybookTrigger> decodeTrigger(const nlohmann::json& v) {
  if (auto r = jd::expectObject(v, "PlaybookTrigger"); !r) return fail(r.error());
  PlaybookTrigger t;
  Reader rd(v);
  rd.str("type", t.Type).str("schedule", t.Schedule).map("event_match", t.EventMatch);
  if (rd.error()) return fail(*rd.error());
  return t;
}

std::string writeOrdered(const nlohmann::ordered_json& v) {
  auto text = toJson(v);
  // Only NaN could fail the writer, and these documents hold no floating-point numbers.
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace

Expected<RemoteCommandRequest> decodeRemoteCommandRequest(const nlohmann::json& v) {
  if (auto r = jd::expectObject(v, "RemoteCommandRequest"); !r) return fail(r.error());
  RemoteCommandRequest q;
  Reader rd(v);
  rd.str("request_id", q.RequestID).str("command", q.Command).list("args", q.Args);
  rd.integer("timeout_seconds", q.Timeout).integer("max_output_bytes", q.MaxOutput);
  rd.map("environment", q.Environment).str("work_dir", q.WorkDir);
  if (rd.error()) return fail(*rd.error());
  return q;
}

Expected<Playbook> decodePlaybook(const nlohmann::json& v) {
  if (auto r = jd::expectObject(v, "Playbook"); !r) return fail(r.error());
  Playbook p;
  Reader rd(v);
  rd.str("name", p.Name).str("description", p.Description).map("variables", p.Variables);
  rd.keep(decodeList(v, "triggers", p.Triggers, decodeTrigger));
  rd.keep(decodeList(v, "steps", p.Steps, decodeStep));
  rd.keep(decodeList(v, "on_failure", p.OnFailure, decodeStep));
  if (rd.error()) return fail(*rd.error());
  return p;
}

nlohmann::ordered_json toOrderedJson(const RemoteCommandResponse& r) {
  nlohmann::ordered_json j;
  j["request_id"] = r.RequestID;
  j["stdout"] = r.Stdout;
  j["stderr"] = r.Stderr;
  j["exit_code"] = r.ExitCode;
  j["duration_ms"] = r.DurationMs;
  j["truncated"] = r.Truncated;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

nlohmann::ordered_json toOrderedJson(const StepResult& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["action"] = r.Action;
  j["status"] = r.Status;
  j["output"] = r.Output;
  j["duration_ms"] = r.DurationMs;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

std::string formatLocalNano(WallTime t) { return formatRfc3339WithOffset(t, platform::utcOffsetAt(t), true); }

nlohmann::ordered_json toOrderedJson(const PlaybookExecution& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["playbook_name"] = e.PlaybookName;
  j["start_time"] = formatLocalNano(e.StartTime);
  j["end_time"] = formatLocalNano(e.EndTime);
  if (e.Steps.empty()) {
    j["steps"] = nullptr;
  } else {
    auto& steps = j["steps"] = nlohmann::ordered_json::array();
    for (const auto& s : e.Steps) steps.push_back(toOrderedJson(s));
  }
  j["status"] = e.Status;
  // A map is written with its keys sorted, as every map of the agent is.
  auto& vars = j["variables"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : e.Variables) vars[k] = v;
  if (!e.Error.empty()) j["error"] = e.Error;
  return j;
}

std::string encodeRemoteCommandResponse(const RemoteCommandResponse& r) { return writeOrdered(toOrderedJson(r)); }
std::string encodePlaybookExecution(const PlaybookExecution& e) { return writeOrdered(toOrderedJson(e)); }

}  // namespace zarvo::automation
