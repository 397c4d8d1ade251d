/*
 * Ends the process at once through std::_Exit, skipping atexit handlers and static destructors.
 */
#include "platform/process_exit.h"

#include <cstdlib>

namespace zarvo::platform {

void exitNow(int code) { std::_Exit(code); }

}  // namespace zarvo::platform
