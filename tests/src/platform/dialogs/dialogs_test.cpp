// The native file dialogs and the drop payload, at the GTK layer: options
// from the page become the dialog's filters and mode; the chosen files (or
// a cancel) become the page's answer.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "src/platform/dialogs/dialogs.h"
#include "src/platform/drop/drop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"  // last: Xlib's macros

using hv::test::TempDir;
using hv::test::XSession;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace hv::dialogs;

namespace {

// GTK does its work only while its main loop turns, so waiting means running that loop here. The
// condition is tried once more after the limit, in case the last turn fulfilled it.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    // FALSE keeps the call from blocking when no event is pending, so the time limit is still
    // checked.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return done();
}

// Finds the first visible file chooser among the windows, or null. The window list belongs to GTK
// and is not released, but each item fetched from it carries a reference that is. The result is
// therefore borrowed and valid only as long as the dialog exists.
GtkFileChooser* shown_dialog() {
  GListModel* tops = gtk_window_get_toplevels();
  GtkFileChooser* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(tops) && !found; ++i) {
    auto* w = GTK_WIDGET(g_list_model_get_item(tops, i));
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w)) found = GTK_FILE_CHOOSER(w);
    g_object_unref(w);
  }
  return found;
}

// Unlike the window list, this list is handed to the caller and must be released. Names are copied
// into strings before their filter is let go.
std::vector<std::string> filter_names(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GListModel* filters = gtk_file_chooser_get_filters(chooser);
  for (guint i = 0; i < g_list_model_get_n_items(filters); ++i) {
    auto* f = GTK_FILE_FILTER(g_list_model_get_item(filters, i));
    out.emplace_back(gtk_file_filter_get_name(f));
    g_object_unref(f);
  }
  g_object_unref(filters);
  return out;
}

// Takes over the caller's reference, so chooser getters can be passed in directly. No file, or a
// file without a local path, gives an empty string.
std::string file_path(GFile* f) {
  if (f == nullptr) return {};
  char* p = g_file_get_path(f);
  std::string out = p ? p : "";
  g_free(p);
  g_object_unref(f);
  return out;
}

// The display server is shared by the suite, while every test gets its own parent window. Tests
// open a dialog through open_call, act on it as a user would, then wait for answer to be filled by
// the callback.
class DialogTest : public ::testing::Test {
 protected:
  // A server of its own: a shared one that resets when its last client
  // leaves drops connections made during the reset.
  static void SetUpTestSuite() {
    x = new XSession;
    ASSERT_EQ(x->error(), "");
    ::setenv("DISPLAY", x->name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // The environment must be set by now, since GTK picks its backend and opens the display here.
    ASSERT_TRUE(gtk_init_check());
  }
  static void TearDownTestSuite() { delete x; }
  void SetUp() override {
    parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
  }
  void TearDown() override { gtk_window_destroy(parent); }

  // Runs a page call and waits for its dialog.
  GtkFileChooser* open_call(const char* op, const json& options) {
    // Clears an answer left from an earlier call, which would end the wait too soon.
    answer.reset();
    // The callback holds this fixture and runs later from the main loop, so a test should wait for
    // the answer before it ends.
    EXPECT_TRUE(call(op, json{{"options", options}}.dump(), parent, [this](std::string a) { answer = a; }));
    GtkFileChooser* d = nullptr;
    // The condition also stores the dialog. After the time limit d is null, which callers check
    // before using it.
    EXPECT_TRUE(spin_until([&] { return (d = shown_dialog()) != nullptr; }));
    return d;
  }

  static inline XSession* x = nullptr;
  GtkWindow* parent = nullptr;
  std::optional<std::string> answer;
};

}  // namespace

TEST_F(DialogTest, OpenShowsTheFiltersAndAnswersTheChosenFilesAsAList) {
  TempDir dir;
  std::ofstream(dir.path() / "film.MKV") << "x";
  GtkFileChooser* d = open_call("open", {{"multiple", true},
                                         {"filters", {{{"name", "Video"}, {"extensions", {"mkv", "torrent"}}},
                                                      {{"name", "All files"}, {"extensions", {"*"}}}}}});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(filter_names(d), (std::vector<std::string>{"Video", "All files"}));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(d));
  EXPECT_EQ(gtk_file_chooser_get_action(d), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), parent);

  GFile* f = g_file_new_for_path((dir.path() / "film.MKV").c_str());
  gtk_file_chooser_set_file(d, f, nullptr);
  g_object_unref(f);
  // The chooser takes up the file while the main loop runs, so accepting waits until it reports
  // the selection.
  ASSERT_TRUE(spin_until([&] { return file_path(gtk_file_chooser_get_file(d)) == (dir.path() / "film.MKV").string(); }));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  // With "multiple" set, even a single file is answered as a list.
  EXPECT_EQ(json::parse(*answer), json::array({(dir.path() / "film.MKV").string()}));
  // The dialog may close a little after the answer, hence another wait.
  EXPECT_TRUE(spin_until([] { return shown_dialog() == nullptr; }));
}

TEST_F(DialogTest, CancelAnswersNull) {
  GtkFileChooser* d = open_call("open", {{"directory", true}});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(d), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  // A cancel is still an answer: the JSON text null, as opposed to an empty optional, which means
  // nothing has arrived yet.
  EXPECT_EQ(*answer, "null");
}

// The default path is split at its last slash: the folder is opened and "report.txt" becomes the
// suggested name. The file itself need not exist.
TEST_F(DialogTest, SaveStartsInTheDefaultFolderWithItsNameAndAnswersOnePath) {
  TempDir dir;
  GtkFileChooser* d = open_call("save", {{"defaultPath", (dir.path() / "report.txt").string()},
                                         {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(d), GTK_FILE_CHOOSER_ACTION_SAVE);
  char* name = gtk_file_chooser_get_current_name(d);
  EXPECT_STREQ(name, "report.txt");
  g_free(name);
  // The answer joins this folder with the name, so the folder must be in place before the dialog
  // is accepted.
  EXPECT_TRUE(spin_until([&] { return file_path(gtk_file_chooser_get_current_folder(d)) == dir.path().string(); }));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(json::parse(*answer), (dir.path() / "report.txt").string());
}

TEST(DialogOptions, ReadAndAnswered) {
  // Unusable parts are dropped one by one instead of spoiling the whole: the empty and the numeric
  // extension, then the filter left with no extensions, then the 7 that is no filter. One filter
  // with "srt" remains.
  Options o = parse_options(R"({"options":{"multiple":true,"title":"Pick","filters":[
      {"name":"Subs","extensions":["srt","",3]},{"name":"None","extensions":[]},7],"defaultPath":"/v"}})");
  EXPECT_TRUE(o.multiple);
  EXPECT_FALSE(o.directory);
  EXPECT_EQ(o.title, "Pick");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].extensions, std::vector<std::string>{"srt"});
  EXPECT_EQ(o.default_path, "/v");
  // Text that is not JSON, a wrong outer type and a wrong field type all leave the defaults in
  // place.
  for (const char* bad : {"", "[]", R"({"options":3})", R"({"options":{"multiple":"yes"}})"}) {
    Options d = parse_options(bad);
    EXPECT_FALSE(d.multiple) << bad;
    EXPECT_TRUE(d.filters.empty()) << bad;
  }
  Options single;
  EXPECT_EQ(answer_json(Kind::open, single, {}), "null");
  // Without "multiple" only the first path is answered, as a plain string.
  EXPECT_EQ(answer_json(Kind::open, single, {"/a", "/b"}), R"("/a")");
  EXPECT_EQ(answer_json(Kind::open, o, {"/a", "/b"}), R"(["/a","/b"])");
  // Saving gives one path even though these options have "multiple" set.
  EXPECT_EQ(answer_json(Kind::save, o, {"/a"}), R"("/a")");
  // An operation that is not a dialog is declined by returning false.
  EXPECT_FALSE(call("message", "{}", nullptr, [](std::string) {}));
}

// The web address has no local path and is left out; the others keep their order.
TEST(DropPayload, LocalPathsOfTheDroppedFiles) {
  GSList* files = nullptr;
  files = g_slist_append(files, g_file_new_for_path("/v/a film.mkv"));
  files = g_slist_append(files, g_file_new_for_uri("http://example.invalid/x.mkv"));
  files = g_slist_append(files, g_file_new_for_path("/v/b.srt"));
  GdkFileList* list = gdk_file_list_new_from_list(files);
  // The new file list holds its own references, so the ones made here can be released at once.
  g_slist_free_full(files, g_object_unref);
  GValue v = G_VALUE_INIT;
  g_value_init(&v, GDK_TYPE_FILE_LIST);
  // The value takes ownership of the list, and the unset below frees both. The paths are copied
  // out as strings before that.
  g_value_take_boxed(&v, list);
  std::vector<std::string> paths = hv::drop::paths_of(&v);
  g_value_unset(&v);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v/a film.mkv", "/v/b.srt"}));
  EXPECT_EQ(json::parse(hv::drop::drop_payload(paths)),
            json({{"type", "drop"}, {"paths", {"/v/a film.mkv", "/v/b.srt"}}}));
  EXPECT_TRUE(hv::drop::paths_of(nullptr).empty());
}
