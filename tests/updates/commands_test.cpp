// The update sub-commands as the maker and systemd run them: the real executable.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process/command.hpp"
#include "support/temp_root.hpp"
#include "updates/release.hpp"
#include "updates/signing_keys.hpp"

namespace vorn::updates {
namespace {

using namespace std::chrono_literals;

// An exit code of -1 marks a program that could not be run to its end, which keeps it apart from
// the codes 0 and 1 expected below.
struct Outcome {
  int exitCode;
  std::string out, err;
};

// Uses EXPECT because ASSERT needs a function that returns void. After a failed start or a
// timeout, the -1 makes the caller's own exit code check fail as well.
Outcome run(std::vector<std::string> args) {
  auto r = process::Command(VORN_EXECUTABLE, std::move(args)).timeout(30s).run(tasks::Context());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return {-1, "", ""};
  return {r->exitCode, r->out, r->err};
}

TEST(UpdateCommands, SignPrintKeyAndValidate) {
  testing::TempRoot root;
  testing::SigningKey key(root);
  const std::string artifact = root.write("/build/korvel-vorn", "release executable");
  const std::string out = root.path("/build/korvel-vorn.manifest");

  Outcome printed = run({"update-sign", "-private-key", key.file(), "-public-key"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  // The key goes into the configuration exactly as the command printed it, so the configuration
  // check further down also proves that the printed form can be read back.
  root.write("/config/update-public.key", printed.out);

  Outcome signedRelease = run({"update-sign", "-private-key", key.file(), "-artifact", artifact, "-component", "backend",
                               "-channel", "beta", "-sequence", "7", "-out", out});
  ASSERT_EQ(signedRelease.exitCode, 0) << signedRelease.err;
  std::ifstream in(out);
  const std::string envelope((std::istreambuf_iterator<char>(in)), {});
  // The envelope is signed as sequence 7 and checked against 6, with the same component and
  // channel as on the command line.
  auto m = verify(envelope, *parseUpdateKey(printed.out), "backend", 6, "beta");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->sequence, 7u);

  Outcome badFlag = run({"update-sign", "-key", "x"});
  EXPECT_EQ(badFlag.exitCode, 1);
  EXPECT_NE(badFlag.err.find("Usage of update-sign:"), std::string::npos) << badFlag.err;
  EXPECT_EQ(run({"update-sign", "-h"}).exitCode, 0);

  // The configuration check reads the feeds first, then the key, and prints nothing.
  Outcome noFeeds = run({"update-validate-config", root.path("/config")});
  // The public key is already in place here, so the feeds file is what the check has to complain
  // about.
  EXPECT_EQ(noFeeds.exitCode, 1);
  EXPECT_NE(noFeeds.err.find("updates.json"), std::string::npos) << noFeeds.err;
  root.write("/config/updates.json", R"([{"manifest":"https://releases.example/b.json","component":"backend","channel":"beta"}])");
  Outcome valid = run({"update-validate-config", root.path("/config")});
  EXPECT_EQ(valid.exitCode, 0) << valid.err;
  EXPECT_EQ(valid.out, "");

  // Key, component and dir are left out. The error names the required flags and not a failed
  // connection, so the flags are checked before the manifest is fetched.
  Outcome stageMissing = run({"update-stage", "-manifest", "https://127.0.0.1:1/r.json"});
  EXPECT_EQ(stageMissing.exitCode, 1);
  EXPECT_NE(stageMissing.err.find("manifest, key, component and dir are required"), std::string::npos);

}

}  // namespace
}  // namespace vorn::updates
