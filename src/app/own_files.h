// The agent's own files and folders, named by its settings, and the start-up step that makes
// them private where an older version or a hand left them readable by others.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

namespace zarvo::app {

struct OwnFiles {
  std::vector<std::string> files;        // queue, work, offset, dead-letter, bookmark, env files
  std::vector<std::string> credentials;  // the agent id and key files
  std::vector<std::string> folders;      // the folders of the queues and of the credentials
};

// Where the agent keeps the files its settings do not name.
struct OwnFilePlaces {
  std::vector<std::string> envFiles;  // the environment file candidates of key rotation
  std::string bookmarks;              // the event log bookmarks
  std::vector<std::string> states;    // the collectors' state files (read positions)
};
// The host's own: control::defaultEnvFileCandidates(), collectors::eventLogBookmarkPath(),
// collectors::historyPositionsPath().
OwnFilePlaces defaultOwnFilePlaces();

// Every file the agent writes, by the settings and the places, each once.
OwnFiles ownFiles(const CoreSettings& core, const CollectorSettings& collector, const OwnFilePlaces& places);

// Takes group and others' access away from every file of `own` that is looser (see
// platform::tightenOwnFile) and says in one line which files changed and from what mode. A
// credential file that is not trusted as the agent's is left as it is: the key lookup and
// enrollment refuse it, and tightening would make it look trusted at the next start. Then one
// warning for each folder others can write to. Blocks on the file system only.
void tightenOwnFiles(const OwnFiles& own);

}  // namespace zarvo::app
