// Trust in the files the agent keeps for itself: its identity, its key and its queue.
//
// On a POSIX host the agent usually runs as root, and every local user could otherwise steer
// it through a file planted where the agent looks (a key the backend would then see, an
// identity of someone else's choosing). These checks apply there; on Windows the protected
// access lists the agent gives its folders and secrets play that part, and these calls read
// plainly or do nothing.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace zarvo::platform {

// What readOwnFile found: the file's text, or why it was not trusted (and no text).
struct OwnFileText {
  std::string text;
  std::optional<Error> untrusted;  // PermissionDenied, naming the file and why
};

// Reads a file that only the agent or the host's administrators may have written: the agent id
// file and the key file. As root on POSIX the file must be a regular file reached without a
// symbolic link, owned by root, and writable neither by others nor by a group other than
// root's; anything else is untrusted ("open /var/lib/x/agent.key: owned by uid 1000, not
// root"). Otherwise as readFile. Errors are those of the read itself, as readFile's (NotFound
// for a missing file).
Expected<OwnFileText> readOwnFile(const std::string& path);

// Takes group and others' access away from one of the agent's own files (0644 becomes 0600),
// for files left from before that rule or loosened by hand. Only a regular file that the
// process's user owns is changed, never through a symbolic link. The mode it had when it was
// changed; empty when nothing changed (missing, already private, not the agent's). Does nothing
// on Windows.
Expected<std::optional<unsigned>> tightenOwnFile(const std::string& path);

// As root on POSIX: one warning per folder and process when another user owns the folder or
// group or others can write to it (makeDirs says the same of the folders it finds). Nothing
// for a folder that does not exist. On Windows, makeDirs gives its own warning.
void warnIfFolderIsShared(const std::string& dir);

}  // namespace zarvo::platform
