// A playbook as the backend sends it: decoded, its variables merged with the run's, and every
// step's parameters substituted and its condition evaluated as the engine does before it runs
// a step (nothing is run). Substitution is one pass: a value is never scanned again, so the
// output of a text without placeholders is the text itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/documents.h"
#include "automation/playbook_conditions.h"

namespace automation = zarvo::automation;

namespace {

void runSteps(const std::vector<automation::PlaybookStep>& steps, const automation::Variables& vars) {
  for (const auto& step : steps) {
    if (step.Condition) {
      // Path checks would look at this machine's files; the expression and OS word suffice.
      automation::StepCondition c = *step.Condition;
      c.FileExists.clear();
      c.FileAbsent.clear();
      (void)automation::EvaluateCondition(c, vars);
    }
    for (const auto& [k, v] : step.Params) (void)automation::SubstituteVars(v, vars);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  automation::Variables vars;
  const int nVars = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < nVars; ++i) {
    std::string name = in.ConsumeRandomLengthString(32);
    vars[name] = in.ConsumeRandomLengthString(64);
  }
  const std::string text = in.ConsumeRandomLengthString(4096);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  // The small pieces on raw text.
  const std::string substituted = automation::SubstituteVars(text, vars);
  if (text.find("{{") == std::string::npos && substituted != text) {
    std::fprintf(stderr, "substitution changed a text without placeholders: %s\n", text.c_str());
    std::abort();
  }
  (void)automation::evaluateSimpleExpr(text);
  (void)automation::quoteText(text);

  // The document.
  nlohmann::json doc = nlohmann::json::parse(rest, nullptr, false);
  if (doc.is_discarded()) return 0;
  auto pb = automation::decodePlaybook(doc);
  if (!pb) return 0;
  for (const auto& [k, v] : pb->Variables) vars.try_emplace(k, v);
  runSteps(pb->Steps, vars);
  runSteps(pb->OnFailure, vars);
  return 0;
}
