/*
 * Exercises a registry kept in one file: a Store opens the file, keys are created or opened in a
 * hive through it, and values are read and written through the Key handles. Calls return an error
 * code that is false on success, so ASSERT_FALSE and EXPECT_FALSE around them mean the call
 * worked. The tests reopen the file to prove what was saved, and cover handle rights, deleted
 * keys, the merged classes view, writers in several threads and processes, a damaged file, and
 * batches.
 */
#include "src/platform/registry/registry.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <thread>

using hv::test::TempDir;

using namespace hv::registry;
namespace fs = std::filesystem;

namespace {

// Turns a failure into text in angle brackets, so a failed comparison prints the reason and a
// missing key cannot pass for an empty value.
std::string read_sz(Store& s, Hive h, std::string_view key, std::string_view name) {
  Key k;
  if (s.open_key(h, key, Access::read, k)) return "<no key>";
  std::string v;
  if (auto ec = k.get_string(name, v)) return "<" + ec.message() + ">";
  return v;
}

}  // namespace

TEST(Registry, ValuesSurviveReopenAndMatchWithoutCase) {
  TempDir d;
  fs::path file = d.path() / "registry";
  {
    // This store lives only in the inner block, so the checks after it depend on what reached the
    // file.
    auto s = Store::open(file);
    Key k;
    ASSERT_FALSE(s->create_key(Hive::current_user, "Software\\Classes\\.MP4\\OpenWithProgids", k));
    EXPECT_FALSE(k.set_string("Halvane.mp4", ""));
    Key ext;
    // Opened in lower case, the path finds the key created in mixed case.
    ASSERT_FALSE(s->open_key(Hive::current_user, "software\\classes\\.mp4", Access::read_write, ext));
    EXPECT_EQ(ext.path(), "Software\\Classes\\.MP4");  // case kept from creation
    // Names with quotes, backslashes, line ends and non-UTF-8 bytes round-trip.
    std::string odd = "a\"b\\c\nd\xff\x01";
    EXPECT_FALSE(ext.set_string(odd, odd));
    EXPECT_FALSE(ext.set_string("", "Halvane.mp4"));
    // Above 2147483647, the largest signed 32-bit number, so a signed reading on the way would
    // change it.
    EXPECT_FALSE(ext.set_dword("Count", 4000000000u));
  }
  auto s = Store::open(file);
  EXPECT_EQ(read_sz(*s, Hive::current_user, "SOFTWARE\\Classes\\.mp4", ""), "Halvane.mp4");
  std::string odd = "a\"b\\c\nd\xff\x01";
  EXPECT_EQ(read_sz(*s, Hive::current_user, "Software\\Classes\\.mp4", odd), odd);
  Key k;
  ASSERT_FALSE(s->open_key(Hive::current_user, "Software\\Classes\\.mp4", Access::read, k));
  Value v;
  ASSERT_FALSE(k.get("count", v));
  EXPECT_EQ(v.type, Type::dword);
  EXPECT_EQ(v.dword, 4000000000u);
  std::string text;
  // A number is not turned into text: asking for a string gives wrong_type, which differs from
  // not_found for a missing name.
  EXPECT_EQ(k.get_string("Count", text), Errc::wrong_type);
  EXPECT_EQ(k.get_string("missing", text), Errc::not_found);
  EXPECT_TRUE(k.has_value("HALVANE.MP4") == false);  // that one lives on the sub-key
  Key sub;
  ASSERT_FALSE(k.open_subkey("OpenWithProgids", Access::read, sub));
  EXPECT_TRUE(sub.has_value("HALVANE.MP4"));
}

TEST(Registry, AccessAndDeletedKeys) {
  TempDir d;
  auto s = Store::open(d.path() / "registry");
  Key k;
  EXPECT_EQ(s->open_key(Hive::current_user, "Software\\Halvane", Access::read, k), Errc::not_found);
  // Two separators in a row leave an empty key name between them, which is refused.
  EXPECT_EQ(s->create_key(Hive::current_user, "Software\\\\Halvane", k), Errc::invalid_name);
  // Creates the missing parents too; the next open relies on Software\Halvane being there.
  ASSERT_FALSE(s->create_key(Hive::current_user, "Software\\Halvane\\Capabilities\\FileAssociations", k));
  Key ro;
  ASSERT_FALSE(s->open_key(Hive::current_user, "Software\\Halvane", Access::read, ro));
  // The right belongs to the handle: ro was opened for reading, so its changes are refused
  // although the store itself can write.
  EXPECT_EQ(ro.set_string("x", "y"), Errc::access_denied);
  Key child;
  EXPECT_EQ(ro.create_subkey("Other", child), Errc::access_denied);
  EXPECT_EQ(ro.delete_tree("Capabilities"), Errc::access_denied);

  ASSERT_FALSE(s->delete_tree(Hive::current_user, "software\\HALVANE\\capabilities"));
  // k refers to FileAssociations, below the deleted key. The old handle reports the deletion and
  // does not bring the path back.
  EXPECT_EQ(k.set_string("x", "y"), Errc::key_deleted);
  EXPECT_EQ(k.create_subkey("More", child), Errc::key_deleted);
  EXPECT_EQ(s->delete_tree(Hive::current_user, "Software\\Halvane\\Capabilities"), Errc::not_found);
  // The parent and the other hive stay.
  EXPECT_FALSE(s->open_key(Hive::current_user, "Software\\Halvane", Access::read, ro));
  EXPECT_EQ(s->open_key(Hive::local_machine, "Software\\Halvane", Access::read, ro), Errc::not_found);

  Key rw;
  ASSERT_FALSE(s->create_key(Hive::current_user, "Software\\Halvane", rw));
  EXPECT_FALSE(rw.set_string("v", "1"));
  EXPECT_FALSE(rw.create_subkey("A\\B", child));
  EXPECT_FALSE(rw.delete_tree(""));  // sub-keys go, the key and its values stay
  EXPECT_EQ(s->open_key(Hive::current_user, "Software\\Halvane\\A", Access::read, child), Errc::not_found);
  EXPECT_EQ(read_sz(*s, Hive::current_user, "Software\\Halvane", "v"), "1");
  // Value names match without case here as well: "V" removes "v", and the second delete finds
  // nothing.
  EXPECT_FALSE(rw.delete_value("V"));
  EXPECT_EQ(rw.delete_value("v"), Errc::not_found);
}

TEST(Registry, ClassesRootPrefersTheUserKey) {
  TempDir d;
  auto s = Store::open(d.path() / "registry");
  Key k;
  ASSERT_FALSE(s->create_key(Hive::local_machine, "Software\\Classes\\halvane\\shell\\open\\command", k));
  ASSERT_FALSE(k.set_string("", "machine"));
  // classes_root shows Software\Classes of both hives. The machine's value is seen until the user
  // has the same key, then the user's value wins.
  EXPECT_EQ(read_sz(*s, Hive::classes_root, "halvane\\shell\\open\\command", ""), "machine");
  ASSERT_FALSE(s->create_key(Hive::current_user, "Software\\Classes\\halvane\\shell\\open\\command", k));
  ASSERT_FALSE(k.set_string("", "user"));
  EXPECT_EQ(read_sz(*s, Hive::classes_root, "halvane\\shell\\open\\command", ""), "user");
  // The merged view refuses write access, even though the key exists in both hives.
  EXPECT_EQ(s->open_key(Hive::classes_root, "halvane", Access::read_write, k), Errc::access_denied);
}

TEST(Registry, ConcurrentWritersFromThreadsAndProcessesLoseNothing) {
  TempDir d;
  fs::path file = d.path() / "registry";
  auto writer = [&](const std::string& who, int n) {
    // Each writer opens its own Store on the same file, so no writer can rely on another's copy in
    // memory.
    auto s = Store::open(file);
    for (int i = 0; i < n; ++i) {
      Key k;
      ASSERT_FALSE(s->create_key(Hive::current_user, "Software\\Test\\" + who, k));
      ASSERT_FALSE(k.set_string(std::to_string(i), who));
    }
  };
  // Forked before the threads start, so the child copies a process without them.
  pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit, so the destructor of d does not remove the folder under the
    // parent. Its failed checks reach the parent as the exit status.
    writer("proc", 40);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  std::thread a(writer, "a", 40), b(writer, "b", 40);
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto s = Store::open(file);
  // Three writers with 40 values each: all 120 must be there.
  for (std::string who : {"a", "b", "proc"})
    for (int i = 0; i < 40; ++i) EXPECT_EQ(read_sz(*s, Hive::current_user, "Software\\Test\\" + who, std::to_string(i)), who);
}

TEST(Registry, UnreadableStoreIsReportedAndNotOverwritten) {
  TempDir d;
  fs::path file = d.path() / "registry";
  { std::ofstream(file) << "not a registry\n"; }
  auto s = Store::open(file);
  Key k;
  // Opening a damaged file still gives a store; the error comes with the first operation on it.
  EXPECT_EQ(s->create_key(Hive::current_user, "Software", k), Errc::corrupt_store);
  std::stringstream ss;
  ss << std::ifstream(file).rdbuf();
  EXPECT_EQ(ss.str(), "not a registry\n");
}

TEST(Registry, BatchIsOneChangeForOtherThreads) {
  TempDir d;
  auto s = Store::open(d.path() / "registry");
  std::atomic<bool> seen_half{false};
  // Declared outside the batch because it is joined after it. A join inside would wait for a
  // reader that itself waits for the batch to end.
  std::thread reader;
  auto ec = s->batch([&] {
    Key k;
    ASSERT_FALSE(s->create_key(Hive::current_user, "Software\\A", k));
    ASSERT_FALSE(k.set_string("first", "1"));
    // Another thread's read waits for the batch to end.
    reader = std::thread([&] {
      Key r;
      std::string v;
      if (s->open_key(Hive::current_user, "Software\\A", Access::read, r) || r.get_string("second", v))
        seen_half = true;
    });
    // Gives the reader time to try while only "first" is set. If it were let in now, "second"
    // would be missing and seen_half would become true.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(k.set_string("second", "2"));
    EXPECT_EQ(read_sz(*s, Hive::current_user, "Software\\A", "first"), "1");  // own changes are visible
    EXPECT_FALSE(fs::exists(d.path() / "registry"));                           // and written only at the end
  });
  reader.join();
  EXPECT_FALSE(ec);
  EXPECT_FALSE(seen_half);
  // A newly opened store reads the file, so this shows that the batch was saved.
  EXPECT_EQ(read_sz(*Store::open(d.path() / "registry"), Hive::current_user, "Software\\A", "second"), "2");

  fs::path blocked = d.path() / "file";
  { std::ofstream(blocked) << "x"; }
  bool ran = false;
  // The parent of this path is a regular file, so the store cannot be kept there. The batch
  // returns an error without running its function.
  EXPECT_TRUE(Store::open(blocked / "registry")->batch([&] { ran = true; }));
  EXPECT_FALSE(ran);
}
