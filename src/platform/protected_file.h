// Reading a file that decides what the agent lets others do (the host's own remote-work policy):
// only when nobody but the system's administrators and the agent's own account can change it.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace zarvo::platform {

// The file's content, read through the same open handle whose owner and rights were checked.
// Trusted: root (POSIX), SYSTEM, Administrators and TrustedInstaller (Windows), and the account
// the agent runs as. Errors: NotFound when there is no file; PermissionDenied, with a text that
// says who else can change it, when the file (or, on POSIX, a folder above it; on Windows its
// folder) can be written, replaced or re-permissioned by anyone else; InvalidArgument when it
// is not a regular file or is larger than maxBytes; other failures as the system reports them.
// Never blocks for long (a FIFO at the path is refused, not waited on).
Expected<std::string> readAdminOnlyFile(const std::string& path, std::size_t maxBytes);

}  // namespace zarvo::platform
