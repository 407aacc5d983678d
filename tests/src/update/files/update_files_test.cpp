// Manifest checks, staging from payloads the test zips, the swap with its
// undo and journal, the start-up finisher, and update_prepare against a
// release server of our own on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "src/update/files/update_files.h"
#include "src/update/check/update_prepare.h"
#include "tests/support/loopback_server.h"
#include "tests/src/update/check/release_signing.h"
#include "tests/src/update/files/release_payload.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;
using hv::test::make_zip;
using hv::test::payload;
using hv::test::sha;

namespace fs = std::filesystem;
using namespace hv::update_files;

namespace {

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// bytes are flushed and the file is closed when the statement ends.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file reads as an empty string, so a test for absence needs fs::exists() instead.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Each file gets size 1 and a well-formed digest of 64 hex digits, so validate_manifest() has
// nothing to object to except what the test varies.
hv::records::Manifest manifest_of(std::vector<std::string> paths, std::string root = "halvane") {
  hv::records::Manifest m{"1.53.0", std::move(root), {}};
  for (auto& p : paths) m.files.push_back({p, 1, std::string(64, 'a')});
  return m;
}

}  // namespace

TEST(UpdateManifest, PathsDigestsAndNames) {
  // Refused are empty, "." and ".." segments, a leading or trailing slash, backslashes, colons and
  // the empty path. The dots matter only when they are the whole segment, which is why "a/.b" and
  // "a/..b" pass below.
  for (const char* bad : {"a//b", "a/./b", "../x", "a/", "/a", "a\\b", "c:x", ""}) EXPECT_FALSE(check_relative_path(bad)) << bad;
  EXPECT_EQ(check_relative_path("a/.b").value(), "a/.b");
  EXPECT_TRUE(check_relative_path("a/..b"));
  EXPECT_EQ(check_relative_path("../x").error(), "not a plain relative path: ../x");
  EXPECT_EQ(check_relative_path("/a").error(), "not a relative path: /a");

  // Paths that differ only in case count as the same file within a manifest, and the message names
  // the later one. compare_file_sets() is stricter and treats them as two files.
  EXPECT_EQ(validate_manifest(manifest_of({"a/b", "A/B"})), "A/B is listed twice");
  EXPECT_EQ(validate_manifest(manifest_of({"x"}, "a/b")), "manifest root is not one directory: a/b");
  EXPECT_EQ(validate_manifest(manifest_of({})), "manifest lists no files");
  auto upper = manifest_of({"x"});
  // Upper-case hex digits are accepted; one digit short of 64 is not.
  upper.files[0].sha256 = std::string(64, 'F');
  EXPECT_EQ(validate_manifest(upper), std::nullopt);
  upper.files[0].sha256 = std::string(63, 'f');
  EXPECT_EQ(validate_manifest(upper), "x has no digest");

  // An old name ends in ".hv-old", or in that plus a dash and digits, in either case. The start-up
  // sweep deletes such files, so a near miss like "x.hv-old-2a" has to be left out.
  for (const char* old : {"x.dll.hv-old", "X.DLL.HV-OLD-7", "a.hv-old-12"}) EXPECT_TRUE(is_old_file_name(old)) << old;
  for (const char* not_old : {"x.hv-old-", "x.hv-old-2a", "x.dll"}) EXPECT_FALSE(is_old_file_name(not_old)) << not_old;
}

TEST(UpdateManifest, InstalledFilesAndTheirComparison) {
  TempDir d;
  // The uninstaller, the .portable marker, what lies in .update and the old files are not part of
  // the installed set. The other dot file, docs/.notes, is.
  for (const char* f : {"halvane", "lib/a.so", "docs/.notes", "uninstall.EXE", ".portable", ".update/x", "old.hv-old",
                        "lib/b.so.hv-old-2"})
    put(d.path() / f, "x");
  fs::create_directories(d.path() / "target");
  put(d.path() / "target" / "inside", "x");
  // A link to a folder is listed under its own name and not entered, so "inside" turns up once,
  // below the real folder.
  fs::create_directory_symlink(d.path() / "target", d.path() / "lib" / "link");
  auto list = list_installed_files(d.path());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<std::string>{"docs/.notes", "halvane", "lib/a.so", "lib/link", "target/inside"}));

  // Installed files that the manifest lacks are no error; they come back as a list, in sorted
  // order.
  auto extra = compare_file_sets(*list, {"lib/a.so", "halvane"});
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (std::vector<std::string>{"docs/.notes", "lib/link", "target/inside"}));
  // Names differing only in case are other files here, as for the swap.
  auto other_case = compare_file_sets(*list, {"Lib/A.so", "halvane"});
  ASSERT_FALSE(other_case);
  EXPECT_NE(other_case.error().find("Lib/A.so would be added"), std::string::npos);
  // Files that the manifest would add are refused. The message names the first in sorted order,
  // new/y although new/z is passed first, and counts them all.
  auto adds = compare_file_sets(*list, {"halvane", "new/z", "new/y"});
  ASSERT_FALSE(adds);
  EXPECT_EQ(adds.error(),
            "the file set changes: new/y would be added (2 in all) - only the installer can rewrite the uninstaller's list");
}

TEST(UpdateStaging, StagesOnlyChangedFiles) {
  TempDir d;
  // The staging folder lies inside the install folder, so the comparison of file sets has to
  // overlook it.
  const fs::path install = d.path() / "app", staging = install / ".update";
  put(install / "halvane", "old program");
  put(install / "lib/a.so", "same");
  put(install / "lib/b.so", "diff");  // same size, other digest
  put(install / "readme", "kept");
  std::map<std::string, std::string> files = {{"halvane", "new program!"}, {"lib/a.so", "same"}, {"lib/b.so", "DIFF"}};
  auto swap = stage_update(payload("1.53.0", files), install, staging, "1.53.0");
  ASSERT_TRUE(swap) << swap.error();
  // Only what differs is staged: the program has grown from 11 to 12 bytes, and lib/b.so keeps its
  // 4 bytes but has another digest. readme is in no manifest entry and does not stand in the way.
  EXPECT_EQ(swap->paths, (std::vector<std::string>{"halvane", "lib/b.so"}));
  EXPECT_EQ(get(staging / "halvane"), "new program!");
  EXPECT_FALSE(fs::exists(staging / "lib/a.so"));

  // `error` is compared as a prefix, because some messages go on with text that the test does not
  // fix.
  struct Case {
    const char* name;
    std::string bytes;
    std::string announced;
    std::string error;
  } cases[] = {
      {"not a zip", "garbage", "1.53.0", "the payload is not a zip: "},
      {"other version", payload("1.53.0", files), "1.54.0", "the manifest announces 1.54.0 and the payload carries 1.53.0"},
      {"file beside the root", payload("1.53.0", files, {{"readme.txt", "x"}}), "1.53.0",
       "the payload has readme.txt outside halvane/"},
      {"no manifest", make_zip({{"halvane/x", "x"}}), "1.53.0", "the payload has no update-manifest.json: "},
      {"adds a file", payload("1.53.0", {{"halvane", "x"}, {"new", "y"}}), "1.53.0", "the file set changes: new"},
  };
  for (const Case& c : cases) {
    auto r = run_staging_job(c.bytes, install, staging, c.announced);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    // A failed job leaves no staging folder behind. For the first case this includes the files
    // that the successful stage_update() above put there.
    EXPECT_FALSE(fs::exists(staging)) << c.name;
  }
  // A payload whose entry does not match its manifest digest.
  std::string m = "{\"version\":\"1.53.0\",\"root\":\"halvane\",\"files\":[{\"path\":\"halvane\",\"size\":3,\"sha256\":\"" +
                  sha("abc") + "\"}]}";
  // "abd" is 3 bytes like the "abc" in the manifest, so the size check passes and the digest has
  // to catch it.
  auto tampered = run_staging_job(make_zip({{"update-manifest.json", m}, {"halvane/halvane", "abd"}}), install,
                                  staging, "1.53.0");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "halvane does not match its digest");
}

TEST(UpdateSwap, SwapUndoJournalAndSweep) {
  TempDir d;
  const fs::path install = d.path() / "app", staging = install / ".update";
  put(install / "a", "old a");
  put(install / "a.hv-old", "still here");  // the first old name is taken
  put(staging / "a", "new a");
  put(staging / "b", "new b");  // no installed counterpart
  // For "a" the installed file is moved to the first free old name, a.hv-old-2, before the staged
  // one takes its place. "b" has nothing to move aside. "gone" is not staged and is passed over
  // without an error.
  ASSERT_EQ(swap_staged_files(install, staging, {"a", "b", "gone"}), std::nullopt);
  EXPECT_EQ(get(install / "a"), "new a");
  EXPECT_EQ(get(install / "a.hv-old-2"), "old a");
  EXPECT_EQ(get(install / "b"), "new b");

  // The third rename fails: the first two are undone.
  put(install / "c", "old c");
  put(install / "d", "old d");
  // A plain file named "sub" makes it impossible to create sub/e, so the swap breaks after c and d
  // have already been exchanged.
  put(install / "sub", "a file where a folder is needed");
  put(staging / "c", "new c");
  put(staging / "d", "new d");
  put(staging / "sub/e", "new e");
  auto err = swap_staged_files(install, staging, {"c", "d", "sub/e"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("the swap failed and was undone (" + (install / "sub/e").string() + ": ", 0), 0u) << *err;
  EXPECT_EQ(get(install / "c"), "old c");
  EXPECT_EQ(get(install / "d"), "old d");
  // The undo runs both ways: the old files return to their names and the new ones to the staging
  // folder, where the journal below picks them up again.
  EXPECT_EQ(get(staging / "c"), "new c");
  EXPECT_FALSE(fs::exists(install / "c.hv-old"));

  // A journal with CR line ends and blanks is finished forward at start-up,
  // then old files are swept (not inside .update, not through links).
  fs::remove(install / "sub");
  // The journal lists one path per line. After the carriage returns, the blank line and the spaces
  // are dropped, it reads "c" and "d", which are both still staged after the undo.
  put(staging / "swap.txt", "c\r\n\r\n  d \r\n");
  put(install / "deep/x.so.hv-old-12", "old");
  put(install / "x.hv-old-", "not old");
  fs::create_directories(d.path() / "elsewhere");
  put(d.path() / "elsewhere" / "y.hv-old", "not ours");
  // The sweep must not follow this link, or it would delete y.hv-old outside the install folder.
  fs::create_directory_symlink(d.path() / "elsewhere", install / "link");
  finish_interrupted_update_swap(install);
  EXPECT_EQ(get(install / "c"), "new c");
  EXPECT_EQ(get(install / "d"), "new d");
  // sub/e was still staged but is not in the journal, so it goes away with the folder and is not
  // installed.
  EXPECT_FALSE(fs::exists(staging));
  // c.hv-old and d.hv-old come into being while the journal is finished, so their absence shows
  // that the sweep runs after the swap.
  for (const char* gone : {"a.hv-old", "a.hv-old-2", "c.hv-old", "d.hv-old", "deep/x.so.hv-old-12"})
    EXPECT_FALSE(fs::exists(install / gone)) << gone;
  EXPECT_TRUE(fs::exists(install / "x.hv-old-"));
  EXPECT_TRUE(fs::exists(d.path() / "elsewhere" / "y.hv-old"));
}

TEST(UpdateSwap, CommitOfTheStagedSet) {
  TempDir d;
  const fs::path install = d.path() / "app", staging = install / ".update";
  // The staged set is handed over through store_staged() and not as an argument, so it is state
  // shared by the tests in this process. Each test has to leave it empty, or this first call would
  // find a leftover.
  EXPECT_EQ(apply_staged_update({}), "nothing has been staged");

  put(install / "halvane", "old");
  fs::create_directories(staging);
  // A set without paths is a valid update with nothing to exchange. The entry is still recorded
  // and the staging folder removed, but there is no relaunch.
  store_staged(PendingSwap{install, staging, "1.53.0", {}});
  int relaunched = 0;
  std::optional<std::uint32_t> recorded;
  // The hooks stand in for recording the installed entry and for starting the program again.
  // Either one reports success with nullopt and failure with a text.
  CommitHooks hooks{[&](const fs::path&, const std::string& v, std::uint32_t kib) -> std::optional<std::string> {
                      EXPECT_EQ(v, "1.53.0");
                      recorded = kib;
                      return std::nullopt;
                    },
                    [&](const fs::path& program, std::size_t n) -> std::optional<std::string> {
                      // The name this process was started as, not the old file it became.
                      EXPECT_EQ(program, install / fs::read_symlink("/proc/self/exe").filename());
                      // `n` is the number of exchanged files, 1 for the set with "halvane" alone.
                      relaunched = int(n);
                      return std::nullopt;
                    }};
  EXPECT_EQ(apply_staged_update(hooks), std::nullopt);
  EXPECT_EQ(relaunched, 0);
  EXPECT_EQ(recorded, 0u);
  EXPECT_FALSE(fs::exists(staging));

  put(staging / "halvane", std::string(4096, 'n'));
  store_staged(PendingSwap{install, staging, "1.53.0", {"halvane"}});
  EXPECT_EQ(apply_staged_update(hooks), std::nullopt);
  EXPECT_EQ(relaunched, 1);
  // The size is handed over in KiB: 4096 bytes make 4.
  EXPECT_EQ(recorded, 4u);
  EXPECT_EQ(get(install / "halvane"), std::string(4096, 'n'));
  EXPECT_FALSE(fs::exists(staging / "swap.txt"));
  // Applying a set uses it up, so a second commit would find nothing staged.
  EXPECT_EQ(take_staged(), std::nullopt);

  // A job that throws fails the command with its own text.
  fs::create_directories(staging);
  store_staged(PendingSwap{install, staging, "1.53.0", {}});
  // The second hook can stay empty: the set has no paths, so no relaunch is due and it is not
  // called.
  CommitHooks throwing{[](const fs::path&, const std::string&, std::uint32_t) -> std::optional<std::string> {
                         throw std::runtime_error("the entry's store went away");
                       },
                       {}};
  EXPECT_EQ(apply_staged_update(throwing), "applying the update: the entry's store went away");
  // The set is gone after a failure as well, so trying again needs a new staging run.
  EXPECT_EQ(take_staged(), std::nullopt);

  // An argument whose value does not parse is skipped and the search goes on, so "abc" does not
  // hide the 42 behind it. A plus sign is allowed.
  EXPECT_EQ(after_update_pid({"x", "--after-update=abc", "--after-update=+42"}), 42u);
  // One more than the largest 32-bit value, 4294967295. It is refused rather than wrapped round to
  // 0.
  EXPECT_EQ(after_update_pid({"--after-update=4294967296"}), std::nullopt);
  EXPECT_EQ(after_update_pid({"--after-update="}), std::nullopt);
}

namespace {

// The release server of the update check, with a signed payload. The key
// file and signature forms are those the updater reads.
using Key = hv::test::SigningKey;

}  // namespace

TEST(UpdatePrepare, StagesTheVerifiedPayloadOrFallsBack) {
  TempDir d;
  const fs::path install = d.path() / "app";
  put(install / "halvane", "old program");
  put(install / "lib/a.so", "same");
  Key key;
  std::mutex mu;
  std::string zip = payload("1.53.0", {{"halvane", "new program"}, {"lib/a.so", "same"}});
  std::string record;
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    std::lock_guard lk(mu);
    if (req.target == "/latest.json") return c.respond(200, record);
    if (req.target == "/p.zip") return c.respond(200, zip);
    c.respond(404, "");
  });
  // The signature is passed in separately, so a record can carry one that was made over other
  // bytes than the served zip.
  auto announce = [&](const std::string& version, const std::string& target, const std::string& sig) {
    std::lock_guard lk(mu);
    record = "{\"version\":\"" + version + "\",\"platforms\":{\"" + target + "\":{\"url\":\"" + server.url("/p.zip") +
             "\",\"signature\":\"" + sig + "\"}}}";
  };
  // These inputs are reused for each call below, so a field changed on the way, such as
  // `installed` or `stage`, stays changed for the calls that follow.
  hv::updater::PrepareInputs in;
  in.install = install;
  in.settings.endpoint = server.url("/latest.json");
  in.settings.public_key = key.key_setting();
  in.settings.current_version = "1.52.0";
  // The default target has no "-zip". update_prepare() looks for the in-place entry under the name
  // with that ending.
  in.settings.default_target = "linux-x86_64";
  std::vector<std::uint64_t> progress;
  in.progress = [&](std::uint64_t p) { progress.push_back(p); };

  announce("1.53.0", "linux-x86_64-zip", key.signature_setting(zip));
  auto staged = hv::updater::update_prepare(in);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->mode, "inplace");
  EXPECT_EQ(staged->version, "1.53.0");
  // lib/a.so is the same in the payload and on disk, so one file of the two is staged.
  EXPECT_EQ(staged->files, 1u);
  EXPECT_EQ(get(install / ".update" / "halvane"), "new program");
  ASSERT_FALSE(progress.empty());
  // Progress is a percentage and has to end at exactly 100.
  EXPECT_EQ(progress.back(), 100u);
  // Takes the set out of the shared state, so it cannot leak into a later test.
  auto pending = take_staged();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->paths, std::vector<std::string>{"halvane"});

  // A bad signature fails the command; nothing newer and no in-place entry fall back.
  announce("1.53.0", "linux-x86_64-zip", key.signature_setting(zip + "x"));
  auto forged = hv::updater::update_prepare(in);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().rfind("downloading the update: ", 0), 0u);
  // The installed version is announced again. That is a successful answer with a mode and a
  // reason, unlike the forged signature, which is an error.
  announce("1.52.0", "linux-x86_64-zip", key.signature_setting(zip));
  auto same = hv::updater::update_prepare(in);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->mode, "download");
  EXPECT_EQ(same->reason, "the manifest announces no newer version");
  // The first run filled this folder; a fallback has to leave none of it behind.
  EXPECT_FALSE(fs::exists(install / ".update"));
  announce("1.53.0", "linux-x86_64", key.signature_setting(zip));
  in.installed = true;
  auto installer = hv::updater::update_prepare(in);
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->mode, "installer");
  // The reason carries the text of the failed lookup after this prefix, so only the prefix is
  // compared.
  EXPECT_EQ(installer->reason->rfind("no in-place payload: ", 0), 0u);

  // A staging job that could not finish fails the command.
  announce("1.53.0", "linux-x86_64-zip", key.signature_setting(zip));
  // Replaces the staging step with one that throws. update_prepare() has to turn the exception
  // into an error with its own prefix instead of letting it escape.
  in.stage = [](std::string_view, const fs::path&, const fs::path&,
                const std::string&) -> hv::json::Result<PendingSwap> { throw std::runtime_error("the pool stopped"); };
  auto stopped = hv::updater::update_prepare(in);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "staging the update: the pool stopped");
}

TEST(UpdateSwap, WaitsForThePreviousCopyToEnd) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child stands for the previous copy and lives for 200 ms. It leaves through _exit(), so it
  // does not run the exit handlers or flush the buffers it inherited from the test program.
  if (child == 0) {
    ::usleep(200 * 1000);
    ::_exit(0);
  }
  // The ended child stays a zombie until the waitpid() below and its id still exists, so the wait
  // has to recognise that state; waiting for the id to vanish would hang here.
  wait_previous_copy({"--after-update=" + std::to_string(child)});
  // It has ended (a zombie until reaped): reaping does not block.
  int status = 0;
  // With WNOHANG, waitpid() returns 0 for a child that is still running. Getting the id back
  // proves that the wait lasted until the child had ended.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), child);
  // A copy that is gone already, and an id that is not a number, return at once.
  wait_previous_copy({"--after-update=" + std::to_string(child)});
  wait_previous_copy({"--after-update=abc"});
}
