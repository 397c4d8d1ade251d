// The agent's own files on a POSIX host: created owner-only whatever the umask, never written
// through a link, a FIFO or another user's file, and, as root, an identity or key that another
// user could have planted refused. "Another user" is `nobody`: the tests that need root chown
// their fixtures to it and skip when they do not run as root.
#include "platform/own_files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/own_files.h"
#include "control/credentials.h"
#include "control/enrollment.h"
#include "fakes/fake_http.h"
#include "fakes/test_support.h"
#include "pipeline/queue_files.h"
#include "pipeline/resume_offset.h"
#include "platform/files.h"

namespace zarvo::platform {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::readAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeAll;

// lstat reports a link's own mode, not its target's; 07777 keeps the permission bits together with
// the setuid, setgid and sticky bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct Nobody {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Root's rights and a second user to play the other side, or a reason to skip.
std::optional<Nobody> otherUser() {
  // No value when not running with effective uid 0, when there is no "nobody" user, or when
  // "nobody" maps to uid 0 and so could not play another user.
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return Nobody{pw->pw_uid, pw->pw_gid};
}

// Declares var and skips the rest of the test when no other user is available; it must come first
// in a test body because GTEST_SKIP returns from it.
#define REQUIRE_ROOT_AND_NOBODY(var)                                                   \
  const auto var = otherUser();                                                        \
  if (!var) GTEST_SKIP() << "needs root and a user 'nobody' to plant files as another user"

// lchown changes a link itself rather than its target. The ASSERT ends only this function on
// failure, and the failure is still recorded for the test.
void chownTo(const std::string& path, const Nobody& who) { ASSERT_EQ(::lchown(path.c_str(), who.uid, who.gid), 0); }

// Every way the platform writes one of the agent's files.
struct Writer {
  const char* name;
  std::function<Expected<void>(const std::string&)> write;
};

// Six ways of writing an agent file, all reporting through Expected<void>. For AppendFile and
// InPlaceFile a failed open is passed on as the writer's error.
std::vector<Writer> writers() {
  return {
      {"appendBytes", [](const std::string& p) { return appendBytes(p, "x\n"); }},
      {"AppendFile", [](const std::string& p) -> Expected<void> {
         auto f = AppendFile::open(p);
         if (!f) return fail(f.error());
         return f->write("x\n");
       }},
      {"writeFile", [](const std::string& p) { return writeFile(p, "x\n"); }},
      {"InPlaceFile", [](const std::string& p) -> Expected<void> {
         auto f = InPlaceFile::open(p);
         if (!f) return fail(f.error());
         return f->rewrite("1\n");
       }},
      {"queue append", [](const std::string& p) { return pipeline::appendLinesToQueue(p, {R"({"a":1})"}); }},
      {"docker append", [](const std::string& p) { return pipeline::appendLineToDockerQueue(p, R"({"a":1})"); }},
  };
}

// With umask 0 a plain create would keep every bit it asks for, so each file ending at 0600 shows
// that the writer sets the mode itself.
TEST(OwnFileRule, EveryFileIsCreatedOwnerOnlyAndTheDataFolder0700WhateverTheUmask) {
  ScopedUmask anyMode(0);
  TempDir dir;
  std::vector<Writer> all = writers();
  all.push_back({"createIfMissing", [](const std::string& p) { return createIfMissing(p); }});
  all.push_back({"writeSecretFile", [](const std::string& p) { return writeSecretFile(p, "k"); }});
  all.push_back({"resume offset", [](const std::string& p) { return pipeline::saveResumeOffset(p, 7); }});
  for (const auto& w : all) {
    SCOPED_TRACE(w.name);
    const std::string path = dir.file(std::string("f-") + w.name);
    ASSERT_TRUE(w.write(path));
    // The resume offset is saved under a path derived from the given one, so that file's mode is
    // the one checked.
    const std::string made = std::string(w.name) == "resume offset" ? pipeline::resumeOffsetPath(path) : path;
    EXPECT_EQ(modeOf(made), 0600u);
  }
  // The data folder is the agent's; folders on the way there may be other programs' too, also
  // under the service's umask.
  ASSERT_TRUE(makeDirs(dir.file("usr/local/var/zarvo")));
  EXPECT_EQ(modeOf(dir.file("usr")), 0755u);
  EXPECT_EQ(modeOf(dir.file("usr/local/var")), 0755u);
  EXPECT_EQ(modeOf(dir.file("usr/local/var/zarvo")), 0700u);
  // Under the service's umask 0077, a plain mkdir with 0755 would leave 0700, so the expected 0755
  // means makeDirs sets the intermediate modes itself.
  ScopedUmask service(0077);
  ASSERT_TRUE(makeDirs(dir.file("opt/zarvo")));
  EXPECT_EQ(modeOf(dir.file("opt")), 0755u);
  EXPECT_EQ(modeOf(dir.file("opt/zarvo")), 0700u);
}

// Each of the four planted kinds is tried with each of the six writers, every pair at a fresh path
// numbered by n. Each write must be refused as permission denied, with "not a regular file" after
// the path.
TEST(OwnFileRule, NoWriterGoesThroughALinkAFifoOrAFolder) {
  TempDir dir;
  const std::string target = dir.file("root-only");
  writeAll(target, "secret\n");
  struct Planted {
    const char* kind;
    std::function<void(const std::string&)> make;
  } planted[] = {
      {"a symbolic link to a file", [&](const std::string& p) { fs::create_symlink(target, p); }},
      {"a dangling symbolic link", [&](const std::string& p) { fs::create_symlink(dir.file("nowhere"), p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  int n = 0;
  for (const auto& p : planted) {
    for (const auto& w : writers()) {
      SCOPED_TRACE(std::string(w.name) + " over " + p.kind);
      const std::string path = dir.file("planted-" + std::to_string(++n));
      p.make(path);
      auto r = w.write(path);  // a FIFO without a reader must not block the open
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isPermissionDenied()) << r.error().text();
      EXPECT_NE(r.error().text().find(path + ": not a regular file"), std::string::npos) << r.error().text();
    }
  }
  // Neither the linked file nor the dangling link's target was touched or created.
  EXPECT_EQ(readAll(target), "secret\n");
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  // Creating only what is missing leaves a link as it is, and its target uncreated.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  // createIfMissing succeeds on the dangling link without following it.
  EXPECT_TRUE(createIfMissing(dir.file("dangling")));
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

// A queue path that is a symbolic link makes the rotation fail. The link must remain, no work file
// may appear, and the target's content must be untouched.
TEST(OwnFileRule, TheRotationNeitherReadsNorRenamesThroughALinkedQueuePath) {
  TempDir dir;
  const std::string target = dir.file("shadow");
  writeAll(target, R"({"root":"only"})" "\n");
  const std::string queue = dir.file("queue.jsonl");
  fs::create_symlink(target, queue);
  auto r = pipeline::rotateAllQueues({queue}, queue);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not a regular file (a symbolic link)"), std::string::npos) << r.error().text();
  EXPECT_TRUE(fs::is_symlink(queue));
  EXPECT_FALSE(fs::exists(pipeline::workFilePath(queue)));
  EXPECT_EQ(readAll(target), R"({"root":"only"})" "\n");
}

// As root, each writer must refuse a file owned by nobody. The error names the owner's uid, and
// the content is neither appended to nor cut.
TEST(OwnFileRuleAsRoot, AFileAnotherUserOwnsIsNeitherWrittenNorCut) {
  REQUIRE_ROOT_AND_NOBODY(nobody);
  TempDir dir;
  int n = 0;
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    const std::string path = dir.file("planted-" + std::to_string(++n));
    writeAll(path, "planted\n");
    chownTo(path, *nobody);
    auto r = w.write(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isPermissionDenied());
    EXPECT_EQ(r.error().text(), "open " + path + ": owned by uid " + std::to_string(nobody->uid) + ", not root");
    EXPECT_EQ(readAll(path), "planted\n");
  }
}

// readOwnFile still returns a value when it distrusts a file: untrusted holds the reason and text
// stays empty. Only a missing file is an outright error. Root-owned files are trusted even when
// others can read them or root's group can write them; another owner, write access for others,
// write access for a non-root group, a link and a FIFO are refused.
TEST(OwnFileRuleAsRoot, AnIdentityOrKeyAnotherUserCouldHaveWrittenIsNotTrusted) {
  REQUIRE_ROOT_AND_NOBODY(nobody);
  TempDir dir;
  const std::string rootOnly = dir.file("root-only");
  writeAll(rootOnly, "zk-from-elsewhere");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* refusal;  // empty: trusted
  } cases[] = {
      {"root's, 0600", [](const std::string& p) { writeAll(p, "zk-1"); ::chmod(p.c_str(), 0600); }, ""},
      {"root's, readable by all", [](const std::string& p) { writeAll(p, "zk-1"); ::chmod(p.c_str(), 0644); }, ""},
      {"root's, writable by root's group", [](const std::string& p) { writeAll(p, "zk-1"); ::chmod(p.c_str(), 0660); },
       ""},
      {"another user's", [&](const std::string& p) { writeAll(p, "zk-1"); chownTo(p, *nobody); },
       "not root"},
      {"writable by others", [](const std::string& p) { writeAll(p, "zk-1"); ::chmod(p.c_str(), 0666); },
       "writable by users other than root (mode 0666)"},
      {"writable by another group",
       [&](const std::string& p) {
         writeAll(p, "zk-1");
         // Falls back to gid 65534 when nobody's group is 0, so the writable group is never
         // root's.
         ASSERT_EQ(::chown(p.c_str(), 0, nobody->gid == 0 ? 65534 : nobody->gid), 0);
         ::chmod(p.c_str(), 0660);
       },
       "writable by users other than root (mode 0660)"},
      {"a link to a root-only file", [&](const std::string& p) { fs::create_symlink(rootOnly, p); },
       "not a regular file (a symbolic link)"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (a FIFO)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("agent.key-" + std::to_string(++n));
    c.make(path);
    auto r = readOwnFile(path);
    ASSERT_TRUE(r) << r.error().text();
    // An empty refusal string marks a case that must be trusted.
    if (*c.refusal == '\0') {
      EXPECT_FALSE(r->untrusted) << r->untrusted->text();
      EXPECT_EQ(r->text, "zk-1");
    } else {
      ASSERT_TRUE(r->untrusted);
      EXPECT_TRUE(r->untrusted->isPermissionDenied());
      // rfind with position 0 checks that the text starts with "open <path>: ".
      EXPECT_EQ(r->untrusted->text().rfind("open " + path + ": ", 0), 0u) << r->untrusted->text();
      EXPECT_NE(r->untrusted->text().find(c.refusal), std::string::npos) << r->untrusted->text();
      EXPECT_EQ(r->text, "");
    }
  }
  // An absent file is a not-found error rather than an untrusted result.
  auto missing = readOwnFile(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST(OwnFileRuleAsRoot, APlantedKeyIsNotUsedAndAPlantedIdentityStopsTheEnrollment) {
  REQUIRE_ROOT_AND_NOBODY(nobody);
  TempDir dir;
  const std::string idFile = dir.file("agent.id");
  // The key file's path is derived from the identity file's path.
  const std::string keyFile = keyFilePath(idFile);
  writeAll(dir.file("machine-id"), "m-1");
  KeySources sources;
  sources.machineIdFiles = {dir.file("machine-id")};
  sources.fallbackAgentIdFile = idFile;
  AgentCredentials credentials(sources);
  ScopedEnv idEnv("ZARVO_AGENT_ID_FILE", idFile);
  ScopedEnv envKey("ZARVO_API_KEY", "zk-from-env");

  // A plaintext key another user left in the folder: the environment decides, as for no key.
  writeAll(keyFile, "zk-planted");
  chownTo(keyFile, *nobody);
  {
    LogCapture log;
    // The planted key is refused with an ERROR line naming its owner, the environment key is used
    // and said so, and the planted key text never reaches the log.
    EXPECT_EQ(credentials.loadAgentToken(idFile), "zk-from-env");
    EXPECT_TRUE(log.contains("ERROR: Agent key file not used: open " + keyFile + ": owned by uid " +
                             std::to_string(nobody->uid) + ", not root"));
    EXPECT_TRUE(log.contains("Agent API key loaded from ZARVO_API_KEY environment variable"));
    EXPECT_FALSE(log.contains("zk-planted"));
  }
  {
    LogCapture log;
    // getAgentToken gives the same result as loadAgentToken but logs nothing.
    EXPECT_EQ(credentials.getAgentToken(), "zk-from-env");
    EXPECT_TRUE(log.lines().empty()) << "the quiet lookup stays quiet";
  }

  // An identity another user wrote: not used, not replaced by enrolling again.
  writeAll(idFile, "agent-of-their-choice");
  chownTo(idFile, *nobody);
  testing::FakeHttpClient http;
  // The fake backend would issue a new identity if asked, so an empty request list below shows
  // that enrollment never called it.
  http.respond(200, R"({"id":"agent-new","api_key":"zk-issued"})");
  SharedValue<std::string> apiKey{std::string("enroll_abc")};
  ScopedEnv token("ZARVO_ENROLLMENT_TOKEN", "enroll_abc");
  EnrollmentDeps d;
  d.http = &http;
  d.apiUrl = "https://backend.test/api/v1";
  d.agentIdFile = idFile;
  d.apiKey = &apiKey;
  d.credentials = &credentials;
  // Enrollment stops with the refusal instead of enrolling again and overwriting the planted
  // identity.
  auto id = ensureAgentRegistered(Context::background(), d);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "agent id file not used: open " + idFile + ": owned by uid " +
                                   std::to_string(nobody->uid) + ", not root");
  EXPECT_TRUE(http.requests().empty());
  EXPECT_EQ(readAll(idFile), "agent-of-their-choice");
}

// tightenOwnFile gives the previous mode when it changed a file, and an empty value when it left
// one alone. Here it leaves a file already at 0600, a link and a missing path alone, and it never
// changes a link's target.
TEST(OwnFileRule, TightensOnlyTheAgentsOwnLooserRegularFiles) {
  TempDir dir;
  const std::string loose = dir.file("queue.jsonl");
  writeAll(loose, "{}\n");
  ::chmod(loose.c_str(), 0664);
  const std::string tight = dir.file("agent.key");
  writeAll(tight, "k");
  ::chmod(tight.c_str(), 0600);
  const std::string target = dir.file("elsewhere");
  writeAll(target, "x");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, dir.file("link"));

  auto was = tightenOwnFile(loose);
  ASSERT_TRUE(was && *was);
  EXPECT_EQ(**was, 0664u);
  EXPECT_EQ(modeOf(loose), 0600u);
  for (const auto& unchanged : {tight, dir.file("link"), dir.file("absent")}) {
    SCOPED_TRACE(unchanged);
    auto r = tightenOwnFile(unchanged);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(modeOf(target), 0644u) << "never through a link";
}

TEST(OwnFileRule, TheStartMakesTheAgentsFilesPrivateAndSaysWhichInOneLine) {
  TempDir dir;
  CoreSettings core;
  core.queuePaths = {dir.file("queue.jsonl")};
  core.dockerQueue = dir.file("docker.queue.jsonl");
  core.agentIdFile = dir.file("agent.id");
  CollectorSettings collector;
  collector.primaryQueue = core.queuePaths[0];
  collector.dockerQueue = core.dockerQueue;
  const app::OwnFilePlaces places{
      {dir.file("etc/agent.env")}, dir.file("eventlog_bookmarks.json"), {dir.file("shell_history_positions.json")}};
  const app::OwnFiles own = app::ownFiles(core, collector, places);
  // Each of these paths must be listed in the agent's own files, either among the plain files or
  // among the credentials.
  for (const auto& f : {core.queuePaths[0], pipeline::workFilePath(core.queuePaths[0]), core.dockerQueue,
                        pipeline::deadLetterPath(core.queuePaths[0]), places.envFiles[0], places.bookmarks,
                        places.states[0], core.agentIdFile, keyFilePath(core.agentIdFile)}) {
    EXPECT_TRUE(std::find(own.files.begin(), own.files.end(), f) != own.files.end() ||
                std::find(own.credentials.begin(), own.credentials.end(), f) != own.credentials.end())
        << f << " is one of the agent's files";
  }

  const std::string queue = core.queuePaths[0];
  const std::string work = pipeline::workFilePath(queue);
  writeAll(queue, "{}\n");
  ::chmod(queue.c_str(), 0644);  // as an older version left it
  writeAll(work, "{}\n");
  ::chmod(work.c_str(), 0640);
  writeAll(core.agentIdFile, "agent-1");
  ::chmod(core.agentIdFile.c_str(), 0644);
  {
    LogCapture log;
    // One INFO line for all changed files, each followed by its previous mode, in the order queue,
    // work file, identity.
    app::tightenOwnFiles(own);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO: made the agent's files private to their owner (0600): " +
                                                     queue + " (was 0644), " + work + " (was 0640), " +
                                                     core.agentIdFile + " (was 0644)"}));
  }
  for (const auto& f : {queue, work, core.agentIdFile}) EXPECT_EQ(modeOf(f), 0600u) << f;
  // Once every file is 0600, a second run finds nothing to change and logs nothing.
  LogCapture again;
  app::tightenOwnFiles(own);
  EXPECT_TRUE(again.lines().empty()) << "nothing left to say";
}

// As root, a key that others can write is left at 0666 rather than tightened. Tightening it would
// make a key someone else may have written pass readOwnFile's trust check.
TEST(OwnFileRuleAsRoot, AKeyOthersCanWriteIsNotMadeToLookTrusted) {
  REQUIRE_ROOT_AND_NOBODY(nobody);
  TempDir dir;
  CoreSettings core;
  core.agentIdFile = dir.file("agent.id");
  const std::string key = keyFilePath(core.agentIdFile);
  writeAll(key, "zk-planted");
  ::chmod(key.c_str(), 0666);
  app::tightenOwnFiles(app::ownFiles(core, CollectorSettings{}, app::OwnFilePlaces{}));
  EXPECT_EQ(modeOf(key), 0666u) << "left for the lookup to refuse at every start";
}

// Across three rounds, each folder that others can write is warned about once. The root-owned
// 01777 folder and the 0755 folder owned by nobody each get one warning; the root-owned 0755
// folder gets none.
TEST(OwnFileRuleAsRoot, OneWarningPerFolderThatOthersCanWrite) {
  REQUIRE_ROOT_AND_NOBODY(nobody);
  TempDir dir;
  const std::string openDir = dir.file("open");
  fs::create_directory(openDir);
  ::chmod(openDir.c_str(), 01777);
  const std::string theirs = dir.file("theirs");
  fs::create_directory(theirs);
  chownTo(theirs, *nobody);
  const std::string ours = dir.file("ours");
  fs::create_directory(ours);
  ::chmod(ours.c_str(), 0755);

  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(makeDirs(openDir));
    ASSERT_TRUE(pipeline::appendLinesToQueue(theirs + "/queue.jsonl", {"{}"}));
    warnIfFolderIsShared(theirs);
    ASSERT_TRUE(makeDirs(ours));
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARNING: folder " + openDir + " can be written by users other than root (owner uid 0, mode 1777): "
                "make it root's own and writable by root only",
                "WARNING: folder " + theirs + " can be written by users other than root (owner uid " +
                    std::to_string(nobody->uid) + ", mode 0755): make it root's own and writable by root only"}));
}

}  // namespace
}  // namespace zarvo::platform
