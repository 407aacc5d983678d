// The torrent commands driven through the command table, as the page calls
// them: folder commands on fixture roots (a torrent folder named with an
// upper-case hash, a bare-hash folder with its meta file, a folder without a
// hash, a symbolic link to a folder elsewhere, a second root that is the
// active one), the reporting and preference commands with no session, and
// then with a session that a local .torrent file starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/meta/id20.h"
#include "engine/meta/sha1.h"
#include "src/path_grants/path_grants.h"
#include "src/app/pending_open.h"
#include "src/host/services.h"
#include "src/commands/dispatch.h"
#include "base/app_dir/app_dir.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "tests/support/home.h"

namespace hv::commands {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const std::string hA(40, 'a'), hB(40, 'b'), hC(40, 'c'), hD(40, 'd'), hE(40, 'e'), hF(40, 'f');
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Home {
  hv::test::ProcessHome home;
  fs::path root = home.path(), cache, dflt, second, third, elsewhere;
  Home() {
    // Sessions without DHT and local discovery: nothing leaves loopback.
    ::setenv("HV_TORRENT_LOOPBACK", "1", 1);
    cache = home.cache();
    dflt = cache / "app.halvane" / "torrents";
    second = root / "other";
    third = root / "third";
    elsewhere = root / "elsewhere";
  }
  void wipe() const {
    for (auto& p : {cache, second, third, elsewhere}) fs::remove_all(p);
  }
};
Home& home() {
  static Home h;
  return h;
}

struct Services {
  hv::host::ServiceRegistry registry;
  Services() {
    home();
    auto pending = std::make_shared<hv::app::PendingOpen>(
        false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{{"halvane"}, {}}; });
    hv::host::register_services(registry, pending);
  }
};
Services& services() {
  static Services* s = new Services;
  return *s;
}

// An answer as the page sees it: the JSON text, or "!" and the message.
std::string call(const std::string& name, const ojson& args) {
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  Call c{name, args.dump(), false, Env{&services().registry, "main", true}};
  if (!app_invoke_handler(std::move(c), [p](Reply r) { p->set_value(std::move(r)); })) return "(not a command)";
  if (f.wait_for(std::chrono::seconds(200)) != std::future_status::ready) return "(no answer)";
  Reply r = f.get();
  return r.kind == Reply::Kind::Error ? "!" + r.body : r.body;
}

void write(const fs::path& p, std::size_t size, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// A .torrent of the given files (name, content) in a folder `name`;
// answers its bytes and sets `hash` to its info hash.
std::string make_torrent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                         std::size_t piece, std::string& hash) {
  std::string all, list = "l";
  for (auto& [n, data] : files) {
    all += data;
    list += "d6:lengthi" + std::to_string(data.size()) + "e4:pathl" + bstr(n) + "ee";
  }
  list += "e";
  std::string pieces;
  for (std::size_t at = 0; at < all.size(); at += piece) {
    auto d = hv::engine::sha1(std::string_view(all).substr(at, piece));
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  const std::string info =
      "d5:files" + list + "4:name" + bstr(name) + "12:piece lengthi" + std::to_string(piece) + "e6:pieces" + bstr(pieces) + "e";
  auto d = hv::engine::sha1(info);
  static const char* digits = "0123456789abcdef";
  hash.clear();
  for (auto b : d) {
    hash += digits[b >> 4];
    hash += digits[b & 15];
  }
  return "d4:info" + info + "e";
}

// Where the poster of a torrent's file is kept.
fs::path poster_of(const std::string& hash, int index) {
  const auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  return *hv::thumbs::poster_file_path({cache.path, cache.error}, "torrent:" + hash + "/" + std::to_string(index));
}

std::string meta_torrent(const std::string& name) {
  std::string ignored;
  return make_torrent(name, {{"m.bin", "m"}}, 16384, ignored);
}

// The fixture roots; the default folder's record makes `second` active.
void plant() {
  const Home& h = home();
  h.wipe();
  const fs::path film = h.dflt / ("Film [" + upper(hA) + "]");
  write(film / "film.mkv", 100);
  write(film / "sub" / "film.mkv", 50);
  write(film / "keep.txt", 7);
  write(h.dflt / hB / "data.bin", 30);
  // The name is framed by Unicode white space (ideographic, no-break).
  write_text(h.dflt / ".meta" / (hB + ".torrent"), meta_torrent("\u3000 Meta Name \u00a0"));
  write(h.dflt / "user folder" / "x", 10);
  write(h.elsewhere / "precious.mkv", 4);
  fs::create_directory_symlink(h.elsewhere, h.dflt / ("link [" + hC + "]"));
  write(h.dflt / ".session" / "session.json", 2);
  write(h.dflt / "plain.txt", 3);
  write(h.second / ("Show [" + hD + "]") / "ep.mkv", 20);
  write(h.second / "nohash" / "y", 5);
  write_text(h.dflt / ".meta" / (hD + ".torrent"), meta_torrent("Show"));
  write(poster_of(hB, 0), 8);
  write(poster_of(hD, 0), 8);
  write_text(h.dflt / ".roots.json", ojson{{"root", h.second.string()}, {"seen", ojson::array()}}.dump());
}

ojson entry(const fs::path& path, std::optional<std::string> hash, std::uint64_t size,
            std::optional<std::string> name) {
  ojson e;
  e["folder"] = path.filename().string();
  e["path"] = path.string();
  e["info_hash"] = hash ? ojson(*hash) : ojson(nullptr);
  e["size"] = size;
  e["name"] = name ? ojson(*name) : ojson(nullptr);
  return e;
}

std::string gone_status() {
  return R"({"state":"gone","error":null,"peers":0,"peers_seen":0,"down_bps":0.0,"up_bps":0.0,)"
         R"("file_done":0,"file_size":0,"total_done":0,"total_size":0,"banned_peers":0,"error_kind":null})";
}

struct Step {
  std::string name;
  ojson args;
  std::string want;                       // JSON text, or "!" and the message
  std::function<void()> then = nullptr;   // checks of the folders afterwards
};

void run(const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.name + " " + s.args.dump());
    EXPECT_EQ(call(s.name, s.args), s.want);
    if (s.then) s.then();
  }
}

TEST(TorrentCommands, FolderReportingAndPreferenceCommandsWithoutASession) {
  plant();
  const Home& h = home();
  const fs::path film = h.dflt / ("Film [" + upper(hA) + "]");
  const fs::path link = h.dflt / ("link [" + hC + "]");
  const fs::path show = h.second / ("Show [" + hD + "]");
  const std::string roots_after = ojson{{"root", h.second.string()}, {"seen", {h.third.string()}}}.dump();
  const std::string route_iface = R"({"kind":"iface","name":"eth9"})";

  const std::vector<Step> steps = {
      {"torrent_dir", {}, ojson::array({h.second.string(), false}).dump()},
      // The active root first, then the default folder; largest first. Only
      // hash-named folders count outside the default folder; hidden entries
      // and plain files never; the link is listed but measures nothing.
      {"torrent_list", {},
       ojson::array({entry(film, hA, 157, "Film"), entry(h.dflt / hB, hB, 30, "Meta Name"),
                     entry(show, hD, 20, "Show"), entry(h.dflt / "user folder", std::nullopt, 10, std::nullopt),
                     entry(link, hC, 0, "link")})
           .dump()},

      // Reporting commands of a hash nobody added.
      {"torrent_status", {{"infoHash", hA}, {"index", 0}}, gone_status()},
      {"torrent_buffered", {{"infoHash", hA}, {"index", 0}}, "[]"},
      {"torrent_local_path", {{"infoHash", hA}, {"index", 0}}, "null"},
      {"torrent_local_path", {{"infoHash", "not-hex"}, {"index", 0}}, "null"},
      {"torrent_port_status", {{"on", false}}, R"({"state":"off","port":0,"detail":null})"},
      {"torrent_port_status", {{"on", true}}, R"({"state":"no_session","port":0,"detail":null})"},
      {"torrent_prefetch", {{"infoHash", hA}, {"index", 0}}, "!no torrent session"},
      {"torrent_release", {{"infoHash", hA}}, "null"},

      // No session: no preference stops anything.
      {"torrent_set_seeding", {{"seeding", true}}, "false"},
      {"torrent_set_port_forward", {{"on", true}}, "false"},
      {"torrent_set_proxy", {{"url", "socks5://127.0.0.1:1080"}}, "false"},
      {"torrent_set_encryption", {{"mode", "only"}}, "false"},
      {"torrent_set_route", {{"route", ojson::parse(route_iface)}}, "false"},
      {"torrent_set_encryption", {{"mode", "ON"}},
       "!invalid args `mode` for command `torrent_set_encryption`: unknown variant `ON`, expected one of `off`, `on`, `only`"},

      // Deleting chosen files: the name matches in every sub-folder.
      {"torrent_forget_files", {{"path", film.string() + "/"}, {"names", {"film.mkv"}}}, "150",
       [&] {
         EXPECT_TRUE(fs::exists(film / "keep.txt"));
         EXPECT_FALSE(fs::exists(film / "sub")) << "a sub-folder left empty goes";
       }},
      {"torrent_forget_files", {{"path", film.string()}, {"names", ojson::array()}}, "0"},
      {"torrent_forget_files", {{"path", link.string()}, {"names", {"precious.mkv"}}}, "!not a torrent folder",
       [&] { EXPECT_TRUE(fs::exists(h.elsewhere / "precious.mkv")); }},
      {"torrent_forget_files", {{"path", (h.second / "nohash").string()}, {"names", {"y"}}}, "!not a torrent folder"},
      {"torrent_forget_files", {{"path", (film / ".." / hB).string()}, {"names", {"data.bin"}}}, "!bad folder"},
      {"torrent_forget_files", {{"path", (h.dflt / "missing").string()}, {"names", {"x"}}}, "!not a torrent folder"},

      // Deleting whole folders: a link goes as a link.
      {"torrent_forget", {{"path", (h.dflt / "user folder").string()}}, "10",
       [&] { EXPECT_FALSE(fs::exists(h.dflt / "user folder")); }},
      {"torrent_forget", {{"path", (h.second / "nohash").string()}}, "!not a torrent folder"},
      {"torrent_forget", {{"path", link.string()}}, "0",
       [&] {
         EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
         EXPECT_TRUE(fs::exists(h.elsewhere / "precious.mkv"));
       }},
      {"torrent_forget", {{"path", (h.dflt / hB).string()}}, "30",
       [&] {
         EXPECT_FALSE(fs::exists(h.dflt / ".meta" / (hB + ".torrent"))) << "its meta file goes with it";
         EXPECT_FALSE(fs::exists(poster_of(hB, 0))) << "the poster of its file goes with it";
         EXPECT_TRUE(fs::exists(poster_of(hD, 0))) << "another torrent's poster stays";
       }},
      {"torrent_forget", {{"path", (h.dflt / "x" / ".." / hB).string()}}, "!bad folder"},

      // Moving a hash's data to another hash.
      {"torrent_relocate", {{"oldHash", "xyz"}, {"newHash", hD}}, "!bad hash"},
      {"torrent_relocate", {{"oldHash", hA}, {"newHash", hD + "0"}}, "!bad hash"},
      {"torrent_relocate", {{"oldHash", upper(hA)}, {"newHash", hA}}, "null",
       [&] { EXPECT_TRUE(fs::is_directory(film)); }},
      {"torrent_relocate", {{"oldHash", hE}, {"newHash", hF}}, "!nothing to move"},
      {"torrent_relocate", {{"oldHash", hA}, {"newHash", upper(hD)}}, "!target exists"},
      {"torrent_relocate", {{"oldHash", upper(hD)}, {"newHash", upper(hF)}}, "null",
       [&] {
         EXPECT_TRUE(fs::exists(h.second / hF / "ep.mkv")) << "a bare-hash folder in the same root";
         EXPECT_FALSE(fs::exists(show));
         EXPECT_FALSE(fs::exists(h.dflt / ".meta" / (hD + ".torrent")));
       }},
      {"torrent_list", {},
       ojson::array({entry(h.second / hF, hF, 20, std::nullopt), entry(film, hA, 7, "Film")}).dump()},

      // The download folder: the record keeps the roots seen before.
      {"torrent_set_dir", {{"path", nullptr}}, "null",
       [&] {
         EXPECT_EQ(read(h.dflt / ".roots.json"), ojson({{"root", nullptr}, {"seen", {h.second.string()}}}).dump());
         hv::path_grants::grant_folder(h.third);  // the user picks it in the folder dialog
       }},
      {"torrent_dir", {}, ojson::array({h.dflt.string(), true}).dump()},
      {"torrent_set_dir", {{"path", h.third.string()}}, "null",
       [&] {
         EXPECT_TRUE(fs::is_directory(h.third)) << "the chosen folder is made";
         EXPECT_EQ(read(h.dflt / ".roots.json"),
                   ojson({{"root", h.third.string()}, {"seen", {h.second.string()}}}).dump());
       }},
      {"torrent_dir", {}, ojson::array({h.third.string(), false}).dump()},
      {"torrent_set_dir", {{"path", h.dflt.string() + "/"}}, "null",
       [&] {
         EXPECT_EQ(read(h.dflt / ".roots.json"),
                   ojson({{"root", nullptr}, {"seen", {h.second.string(), h.third.string()}}}).dump());
       }},
      {"torrent_set_dir", {{"path", h.second.string()}}, "null",
       [&] { EXPECT_EQ(read(h.dflt / ".roots.json"), roots_after); }},
      // A folder the user never chose is no root, whatever the page names.
      {"torrent_set_dir", {{"path", (h.dflt / "plain.txt" / "sub").string()}}, "!not a folder chosen in the folder dialog",
       [&] { EXPECT_EQ(read(h.dflt / ".roots.json"), roots_after) << "the record stays as it was"; }},
      {"torrent_set_dir", {{"path", "/"}}, "!not a folder chosen in the folder dialog"},
      {"torrent_set_dir", {{"path", "/proc/self"}}, "!not a folder chosen in the folder dialog"},
      {"torrent_set_dir", {{"path", (h.elsewhere).string()}}, "!not a folder chosen in the folder dialog"},
      {"torrent_set_dir", {{"path", "x/made/by/page"}}, "!not an absolute path: x/made/by/page",
       [&] {
         EXPECT_EQ(read(h.dflt / ".roots.json"), roots_after) << "the record stays as it was";
         EXPECT_FALSE(fs::exists("x"));
       }},
      {"torrent_set_dir", {{"path", std::string(5000, 'a')}},
       "!invalid args `path` for command `torrent_set_dir`: text longer than 4096 bytes"},

      // Clearing the cache: managed folders of every root, the default
      // folder's plain files; the record and hidden folders stay.
      {"torrent_clear_cache", {}, std::to_string(20 + 7 + 3),
       [&] {
         EXPECT_FALSE(fs::exists(h.second / hF));
         EXPECT_FALSE(fs::exists(film));
         EXPECT_EQ(read(h.dflt / ".roots.json"), roots_after);
         EXPECT_FALSE(fs::exists(h.dflt / "plain.txt"));
         EXPECT_TRUE(fs::exists(h.dflt / ".session" / "session.json"));
         EXPECT_TRUE(fs::is_directory(h.dflt / ".meta"));
       }},
      {"torrent_dir", {}, ojson::array({h.second.string(), false}).dump()},
      {"torrent_list", {}, "[]"},
  };
  run(steps);
}

TEST(TorrentCommands, EveryFolderCommandFailsWithTheRootsTextWhenTheDefaultFolderCannotBeMade) {
  const Home& h = home();
  h.wipe();
  write(h.dflt, 1);  // a file where the folder should be
  const std::string err = "!cannot create " + h.dflt.string() + ": Not a directory";
  const std::string prefs = R"({"seeding":false,"portForward":false,"encryption":"on","proxy":"","route":{"kind":"auto"}})";
  run({
      {"torrent_dir", {}, err},
      {"torrent_list", {}, err},
      {"torrent_set_dir", {{"path", nullptr}}, err},
      {"torrent_local_path", {{"infoHash", hA}, {"index", 0}}, err},
      {"torrent_forget", {{"path", (h.root / "x").string()}}, err},
      {"torrent_forget_files", {{"path", (h.root / "x").string()}, {"names", {"a"}}}, err},
      {"torrent_relocate", {{"oldHash", hA}, {"newHash", hB}}, err},
      {"torrent_clear_cache", {}, err},
      // Before any session is started.
      {"torrent_add", {{"source", "magnet:?xt=urn:btih:" + hA}, {"prefs", ojson::parse(prefs)}}, err},
      {"torrent_port_status", {{"on", true}}, R"({"state":"no_session","port":0,"detail":null})"},
  });
  h.wipe();
}

}  // namespace
}  // namespace hv::commands
