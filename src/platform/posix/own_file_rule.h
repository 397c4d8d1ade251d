// The one rule for every file and folder the agent writes on a POSIX host, for the platform's
// own .cpp files.
//
// The agent runs as root and its files hold what it collected (root's own shell history among
// it), its identity and its key, so they are its own: files 0600 and the data folder 0700,
// whatever the process umask (which can only take bits away from these). A file is opened
// without following a symbolic link and without blocking on a FIFO, and only a regular file is
// written; as root only one that root owns, since a file another user placed in a folder they
// can write would hand them what the agent writes into it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace zarvo::platform::posix {

inline constexpr mode_t kOwnFileMode = 0600;
inline constexpr mode_t kOwnFolderMode = 0700;

// Whether the process runs with root's rights.
bool runningAsRoot();

// "<op>: not a regular file (a FIFO)", PermissionDenied.
Error notRegularFile(const std::string& op, const struct stat& st);

// Opens path with flags (O_WRONLY, O_APPEND, O_CREAT, ...; never O_TRUNC, which would cut a
// file before it is checked) plus O_NOFOLLOW, O_NONBLOCK (which regular files ignore) and
// O_CLOEXEC; a file created is 0600. Refused (PermissionDenied, the file closed again): a
// symbolic link, anything but a regular file, and as root a file another user owns. The
// descriptor is the caller's to close; st, when given, receives the file's status.
Expected<int> openOwnFile(const std::string& path, int flags, struct stat* st = nullptr);

// As root: one warning per folder and process when the folder, whose status is st, belongs to
// another user or can be written by group or others. Cheap when there is nothing to say.
void warnIfOthersCanWrite(const std::string& dir, const struct stat& st);

}  // namespace zarvo::platform::posix
