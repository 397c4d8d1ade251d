// WMI queries (WQL in the default namespace root\cimv2) with rows of typed values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zarvo::platform {

// A WMI date-time as WMI writes it ("20240506070809.000000+120"), kept as text so that a pure
// parser (wmi_datetime) decides what it means.
struct WmiDateTime {
  std::string text;
  bool operator==(const WmiDateTime&) const = default;
};

// Null (or a property the row does not have), text, integer, boolean, list of text, date-time.
using WmiValue = std::variant<std::monostate, std::string, std::int64_t, bool, std::vector<std::string>, WmiDateTime>;
using WmiRow = std::map<std::string, WmiValue>;

// The text of a value: text and date-time as they are, integers in decimal, booleans as
// "true"/"false"; empty for null and lists.
std::optional<std::string> wmiText(const WmiRow& row, const std::string& name);
// Integers, and text that holds a decimal integer.
std::optional<std::int64_t> wmiInt(const WmiRow& row, const std::string& name);
// A list of text; a single text value is a list of one.
std::vector<std::string> wmiTexts(const WmiRow& row, const std::string& name);

// Thread-safety: any thread; each call uses COM on the calling thread.
class Wmi {
 public:
  virtual ~Wmi() = default;
  // Runs the query and reads the named properties of every row. A property the row does not
  // have is absent from it. Blocks until WMI has answered every row or ctx ends, whichever is
  // first (ctx is looked at every 250 ms while WMI is silent); then ctx's error (Cancelled,
  // DeadlineExceeded). The connection itself waits at most the two minutes WMI allows with
  // WBEM_FLAG_CONNECT_USE_MAX_WAIT.
  virtual Expected<std::vector<WmiRow>> query(const Context& ctx, const std::string& wql,
                                              const std::vector<std::string>& properties) = 0;
};

// This OS's WMI; "not supported on this platform" where there is none.
Expected<std::unique_ptr<Wmi>> newWmi();

}  // namespace zarvo::platform
