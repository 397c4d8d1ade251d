// InstalledOn of Win32_QuickFixEngineering as RFC 3339 text. WMI's own date-time form
// ("20240506070809.000000+120": local time and its offset in minutes) keeps its offset. Windows
// itself writes a short date there ("5/6/2024", month first) and Wine writes day first
// ("22/2/2022"); a plain date of either kind is read as midnight UTC, a first number above 12
// meaning day first. Anything else gives no date, and never fails the query around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::collectors {

// "2024-05-06T07:08:09+02:00" from the WMI date-time form; empty when the text is not one.
std::optional<std::string> wmiDateTimeToRfc3339(std::string_view text);
// The WMI form or a plain short date, as above; empty otherwise.
std::optional<std::string> installedOnToRfc3339(std::string_view text);

}  // namespace zarvo::collectors
