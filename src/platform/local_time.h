// The local time zone.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace zarvo::platform {

// The local zone's offset from UTC at instant t (east positive).
std::chrono::seconds utcOffsetAt(WallTime t);

}  // namespace zarvo::platform
