/*
 * Decides whether a request to the player may go ahead, answering with the reason for a refusal or
 * with nothing when it is accepted. A page call arrives as JSON at page_call_refused, which turns
 * it into plain names and texts and hands these to the checks for options, reads and commands.
 * Options are looked up in one table of rules, where each rule ties a name to the places that may
 * use it and to a kind of value that value_ok tests. Commands need an entry in a list of names and
 * a branch in arguments_refused. Beside the fixed rules stands a process-wide, mutex-guarded set
 * of exact name and value pairs, which native code has to fill through allow_value before a
 * request relies on them. The code here judges and reports; it does not call the player.
 */
#include "src/platform/mpv_bridge/mpv_guard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "base/json/bounds.h"
#include "src/platform/mpv_bridge/mpv_values.h"
#include "src/platform/resources/resources.h"

namespace hv::mpv_bridge {
namespace {
using nlohmann::json;

// ---- values the native side vouched for

struct Allowed {
  // Guards `values`; the functions that touch the set take it for the whole lookup or change.
  std::mutex m;
  // Pairs of name and value, compared byte for byte. The name need not be an option:
  // "screenshot-directory" and "screenshot-to-file" serve as keys here too.
  std::set<std::pair<std::string, std::string>, std::less<>> values;
};

// Built on the first call, which C++ makes thread-safe for a local static. The object is not
// deleted, so a call made late during exit still finds a live mutex and set.
Allowed& allowed() {
  static Allowed* a = new Allowed;
  return *a;
}

// Takes the lock itself, and the mutex is not recursive: calling this with the lock already held
// would hang or worse.
bool is_allowed(std::string_view name, std::string_view value) {
  std::lock_guard lock(allowed().m);
  return allowed().values.count(std::make_pair(std::string(name), std::string(value))) != 0;
}

// ---- kinds of values

enum class Kind {
  flag,       // yes / no
  number,     // lo..hi
  whole,      // an integer lo..hi
  words,      // one of `words`
  number_or,  // lo..hi, or one of `words`
  whole_or,   // an integer lo..hi, or one of `words`
  word_list,  // comma-separated words of [a-z0-9-] (hwdec, codecs)
  langs,      // comma-separated language codes
  font,       // a font family name
  colour,     // "#RRGGBB", "#AARRGGBB" or "r/g/b[/a]"
  aspect,     // lo..hi or "W:H"
  bytes,      // a byte count with an optional "KiB", "MiB", "GiB"
  crop,       // "" or "WxH+X+Y"
  folders,    // one folder name or path (only read from); lists come item by item
  mix_graph,  // "" or the audio mix graph over [aidN] inputs
  // Refused until allow_value has recorded the exact pair, apart from the texts listed in the
  // rule's `words`.
  vouched,    // only values the native side handed out
};

// Where the page may send a name.
enum Where : unsigned {
  // Single bits, so one rule can be open at several places: kSet | kConf is 10, and testing it
  // with & against kInit gives 0, a refusal.
  kInit = 1,   // an option of the player's start
  kSet = 2,    // set_property, and the commands set, add, cycle
  kLocal = 4,  // under "file-local-options/"
  kConf = 8,   // a line of the user's mpv.conf, from the settings
};

// One row of the table. `kind` decides which of the later fields count: a row with kSet,
// Kind::number, 0, 1000 takes "55.5" and refuses "1001", while Kind::flag reads neither the range
// nor the words.
struct Rule {
  std::string_view name;
  unsigned where;
  Kind kind;
  // Both ends are included. Kind::bytes reads `hi` alone, since its lower end is fixed at 0.
  double lo = 0, hi = 0;
  // For Kind::word_list this does not list the accepted words; it just says, with "-", that the
  // empty text is accepted too.
  std::string_view words = {};  // separated by blanks; "-" stands for the empty text
};

// The shared upper bound for track numbers, playlist positions and loop counts. A double holds
// whole numbers of this size exactly, so the whole-number test is reliable up to it.
constexpr double kBig = 1e7;

// The options and properties the interface sets, with their values.
constexpr Rule kOptions[] = {
    // The start options of the player page.
    {"vo", kInit, Kind::words, 0, 0, "gpu-next gpu libmpv"},
    {"wid", kInit, Kind::whole, 0, 9.0e15},
    {"hwdec", kInit | kSet | kLocal | kConf, Kind::word_list},
    {"force-window", kInit, Kind::words, 0, 0, "yes no immediate"},
    {"input-default-bindings", kInit, Kind::flag},
    {"osc", kInit, Kind::flag},
    {"hr-seek", kInit, Kind::words, 0, 0, "yes no absolute default always"},
    {"media-controls", kInit, Kind::words, 0, 0, "yes no player"},
    {"sub-clear-on-seek", kInit, Kind::flag},
    {"sub-auto", kInit, Kind::words, 0, 0, "no exact fuzzy all"},
    {"audio-file-auto", kInit, Kind::words, 0, 0, "no exact fuzzy all"},
    {"secondary-sub-visibility", kInit | kSet, Kind::flag},
    {"sub-file-paths", kInit | kSet, Kind::folders},
    {"audio-file-paths", kSet, Kind::folders},
    {"audio-display", kInit, Kind::words, 0, 0, "no embedded-first external-first"},
    {"volume-max", kInit | kSet, Kind::number, 100, 1000},
    {"volume", kInit | kSet, Kind::number, 0, 1000},
    {"screenshot-png-compression", kInit | kSet, Kind::whole, 0, 9},
    {"screenshot-png-filter", kSet, Kind::whole, 0, 5},
    {"screenshot-high-bit-depth", kSet, Kind::flag},
    {"ytdl", kInit, Kind::flag},
    {"keep-open", kInit | kLocal, Kind::words, 0, 0, "yes no always"},
    {"loop-file", kInit | kSet, Kind::whole_or, 0, kBig, "inf no yes"},
    {"loop-playlist", kInit | kSet, Kind::whole_or, 0, kBig, "inf no yes"},
    {"log-file", kInit, Kind::vouched},
    {"gpu-shader-cache-dir", kInit, Kind::vouched},
    {"sub-fonts-dir", kInit | kSet, Kind::vouched, 0, 0, "-"},
    {"script-opts", kSet, Kind::vouched},
    // Playback.
    {"pause", kSet, Kind::flag},
    {"mute", kSet, Kind::flag},
    {"speed", kSet, Kind::number, 0.01, 100},
    {"start", kSet, Kind::number_or, 0, 1e9, "none"},
    {"chapter", kSet, Kind::whole, -1, kBig},
    {"ab-loop-a", kSet, Kind::number_or, 0, 1e9, "no"},
    {"ab-loop-b", kSet, Kind::number_or, 0, 1e9, "no"},
    {"demuxer-max-back-bytes", kSet, Kind::words, 0, 0, "512MiB 50MiB"},
    {"play-direction", kLocal, Kind::words, 0, 0, "forward backward + -"},
    {"video-reversal-buffer", kLocal, Kind::bytes, 0, 64.0 * (1ull << 30)},
    {"demuxer-seekable-cache", kLocal, Kind::words, 0, 0, "yes"},
    {"prefetch-playlist", kLocal, Kind::flag},
    // Tracks and delays.
    {"aid", kSet | kLocal, Kind::whole_or, 0, kBig, "no auto"},
    {"sid", kSet | kConf, Kind::whole_or, 0, kBig, "no auto"},
    {"secondary-sid", kSet, Kind::whole_or, 0, kBig, "no auto"},
    {"audio-delay", kSet, Kind::number, -1e5, 1e5},
    {"sub-delay", kSet, Kind::number, -1e5, 1e5},
    {"secondary-sub-delay", kSet, Kind::number, -1e5, 1e5},
    {"sub-speed", kSet, Kind::number, 0.01, 100},
    {"lavfi-complex", kLocal, Kind::mix_graph},
    // The picture.
    {"video-zoom", kSet, Kind::number, -20, 20},
    {"video-pan-x", kSet, Kind::number, -3, 3},
    {"video-pan-y", kSet, Kind::number, -3, 3},
    {"video-rotate", kSet, Kind::whole, 0, 359},
    {"video-aspect-override", kSet, Kind::aspect, -2, 100},
    {"panscan", kSet, Kind::number, 0, 1},
    {"video-crop", kSet, Kind::crop},
    {"brightness", kSet, Kind::whole, -100, 100},
    {"contrast", kSet, Kind::whole, -100, 100},
    {"saturation", kSet, Kind::whole, -100, 100},
    {"gamma", kSet, Kind::whole, -100, 100},
    {"hue", kSet, Kind::whole, -100, 100},
    // The option rows of the settings.
    {"target-colorspace-hint", kSet | kConf, Kind::words, 0, 0, "yes no auto"},
    {"tone-mapping", kSet | kConf, Kind::words, 0, 0, "spline bt.2446a bt.2390"},
    {"ytdl-format", kSet | kConf, Kind::words, 0, 0,
     "- bestvideo[height<=?1080]+bestaudio/best bestvideo[height<=?720]+bestaudio/best"},
    {"audio-spdif", kSet | kConf, Kind::word_list, 0, 0, "-"},
    {"replaygain", kSet | kConf, Kind::words, 0, 0, "no track album"},
    {"audio-device", kSet | kConf, Kind::vouched, 0, 0, "auto"},
    {"alang", kSet | kConf, Kind::langs},
    {"slang", kSet | kConf, Kind::langs},
    {"subs-with-matching-audio", kSet | kConf, Kind::words, 0, 0, "yes no forced"},
    {"sub-scale", kSet | kConf, Kind::number, 0, 100},
    {"sub-font", kSet | kConf, Kind::font},
    {"sub-pos", kSet | kConf, Kind::number, 0, 150},
    {"sub-border-size", kSet | kConf, Kind::number, 0, 10},
    {"sub-border-style", kSet | kConf, Kind::words, 0, 0, "outline-and-shadow opaque-box background-box"},
    {"sub-color", kSet | kConf, Kind::colour},
    {"sub-back-color", kSet | kConf, Kind::colour},
};

// Matches the full name exactly, so a name with a prefix such as "file-local-options/" finds no
// rule until the caller strips it. The pointer leads into the constant table and stays valid for
// the whole run.
const Rule* rule_of(std::string_view name) {
  for (const Rule& r : kOptions)
    if (r.name == name) return &r;
  return nullptr;
}

// The commands the interface sends; how each one's arguments are checked is
// in command_refused.
// ("async" may stand before screenshot-to-file.)
constexpr std::array<std::string_view, 23> kCommands = {
    "loadfile", "stop", "seek", "set", "add", "cycle", "frame-step", "frame-back-step", "playlist-play-index",
    "playlist-next", "playlist-prev", "playlist-move", "playlist-remove", "sub-add", "audio-add", "sub-remove",
    "screenshot", "screenshot-to-file", "ab-loop", "af", "change-list", "load-script", "script-message-to"};

// The audio levelling filter, the only one the page adds.
constexpr std::string_view kLevelling = "@hvnorm:lavfi=[dynaudnorm=f=250:g=15:p=0.9]";

// ---- value checks

bool has_control(std::string_view s) {
  // The bytes are taken as unsigned char, so the bytes of UTF-8 text, 0x80 and up, pass. As signed
  // char they would be negative, fall below 0x20 and count as control characters.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Compares `v` with each blank-separated entry as a whole. A "-" entry matches itself and the
// empty text. A value with a blank in it cannot match, because the entries are split at blanks.
bool one_of(std::string_view words, std::string_view v) {
  // Without this an empty list would be read as one empty word, and an empty value would match it.
  if (words.empty()) return false;
  std::size_t start = 0;
  while (start <= words.size()) {
    std::size_t sp = words.find(' ', start);
    std::string_view w = words.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (w == v || (w == "-" && v.empty())) return true;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return false;
}

// Reads a whole text as one finite decimal number, or gives nothing. Every range check in this
// namespace goes through it by way of number_ok or bytes_ok.
std::optional<double> number_in(std::string_view v) {
  // The character set keeps out what strtod would otherwise accept: leading blanks, hexadecimal,
  // "inf" and "nan".
  if (v.empty() || v.size() > 32 || v.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
    return std::nullopt;
  // strtod needs a closing NUL, which a string_view does not promise, hence the copy.
  std::string t(v);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1-2" ends early and is refused. "1e999"
  // is read to its end but overflows to infinity, which isfinite refuses.
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool number_ok(std::string_view v, double lo, double hi, bool whole) {
  std::optional<double> d = number_in(v);
  // Whole is judged by value, not by spelling: "3.0" and "1e3" pass as whole numbers, "2.5" does
  // not.
  return d && *d >= lo && *d <= hi && (!whole || std::floor(*d) == *d);
}

// Accepts letters, digits and the characters in `set`, up to `max` bytes. The empty text passes,
// so a caller that needs some text has to test for that itself.
bool chars_only(std::string_view v, std::string_view set, std::size_t max) {
  return v.size() <= max && std::all_of(v.begin(), v.end(), [&](unsigned char c) {
           return std::isalnum(c) || set.find(static_cast<char>(c)) != std::string_view::npos;
         });
}

// With "#" it wants six or eight hex digits. Otherwise it wants three or four numbers from 0 to 1
// between slashes: "1/0.5/0" has three parts and passes, while "1/0.5" has two and fails.
bool colour_ok(std::string_view v) {
  if (!v.empty() && v.front() == '#')
    return (v.size() == 7 || v.size() == 9) &&
           std::all_of(v.begin() + 1, v.end(), [](unsigned char c) { return std::isxdigit(c); });
  std::size_t parts = 0, start = 0;
  // `<=` lets the loop look at the empty part after a trailing slash, so "1/1/1/" is refused
  // because number_ok does not take an empty text.
  while (start <= v.size()) {
    std::size_t slash = v.find('/', start);
    std::string_view p = v.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!number_ok(p, 0, 1, false)) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts == 3 || parts == 4;
}

// Strips one suffix and compares the scaled count with `hi`: "512MiB" becomes 512 * 1048576 =
// 536870912. A bare "MiB" is too short to lose its suffix and then fails as a number.
bool bytes_ok(std::string_view v, double hi) {
  double scale = 1;
  for (auto [suffix, s] : {std::pair<std::string_view, double>{"KiB", 1024.0}, {"MiB", 1048576.0},
                           {"GiB", 1073741824.0}})
    if (v.size() > 3 && v.substr(v.size() - 3) == suffix) {
      v.remove_suffix(3);
      scale = s;
      // Stops after one suffix; going on could strip a second one from a text like "1MiBKiB" and
      // overwrite the scale.
      break;
    }
  std::optional<double> d = number_in(v);
  return d && *d >= 0 && *d * scale <= hi;
}

// "[aid1][aid2]amix=inputs=2:normalize=0:weights=1 0,alimiter=limit=1:level=0[ao]".
bool mix_graph_ok(std::string_view v) {
  if (v.empty()) return true;
  std::size_t inputs = 0;
  // Takes the "[aidN]" labels off the front one by one and counts them, since the rest of the
  // graph has to name the same count.
  while (v.substr(0, 4) == "[aid") {
    std::size_t close = v.find(']');
    // `close == 4` is "[aid]" with nothing after the name, which chars_only alone would let
    // through as an empty text.
    if (close == std::string_view::npos || close == 4 || !chars_only(v.substr(4, close - 4), "", 7)) return false;
    v.remove_prefix(close + 1);
    ++inputs;
  }
  // Built from the counted labels, so two labels demand "amix=inputs=2" and any other figure in
  // the text is refused.
  const std::string head = "amix=inputs=" + std::to_string(inputs) + ":normalize=0:weights=";
  const std::string_view tail = ",alimiter=limit=1:level=0[ao]";
  // The length test has to come before the comparison with `tail`: on a shorter text the
  // subtraction would wrap round and substr would throw. It also keeps head and tail from
  // overlapping, so the weights' length below cannot wrap.
  if (inputs == 0 || inputs > 64 || v.substr(0, head.size()) != head || v.size() < head.size() + tail.size() ||
      v.substr(v.size() - tail.size()) != tail)
    return false;
  std::string_view weights = v.substr(head.size(), v.size() - head.size() - tail.size());
  // One digit for each input with one character between neighbours: two inputs need 2 * 2 - 1 = 3
  // characters, as in "1 0".
  return weights.size() == inputs * 2 - 1 && weights.find_first_not_of("01 ") == std::string_view::npos;
}

// The empty text passes. Otherwise this tests the length and the characters, not the order in
// which they stand.
bool crop_ok(std::string_view v) {
  if (v.empty()) return true;
  return v.size() <= 40 && v.find_first_not_of("0123456789x+-") == std::string_view::npos;
}

// Tests a value against its rule's kind. `name` matters just to Kind::vouched, where it is half of
// the pair looked up; the other kinds go by the rule alone.
bool value_ok(const Rule& r, std::string_view name, std::string_view v) {
  switch (r.kind) {
    case Kind::flag: return v == "yes" || v == "no";
    case Kind::number: return number_ok(v, r.lo, r.hi, false);
    case Kind::whole: return number_ok(v, r.lo, r.hi, true);
    case Kind::words: return one_of(r.words, v);
    case Kind::number_or: return one_of(r.words, v) || number_ok(v, r.lo, r.hi, false);
    case Kind::whole_or: return one_of(r.words, v) || number_ok(v, r.lo, r.hi, true);
    // Empty text needs a "-" in the rule's words: audio-spdif has it, hwdec does not. chars_only
    // takes capitals, so these are refused separately.
    case Kind::word_list: return (!v.empty() || one_of(r.words, v)) && chars_only(v, "-,", 64) &&
                                 std::none_of(v.begin(), v.end(), [](unsigned char c) { return std::isupper(c); });
    // An empty text passes, as chars_only has no lower limit.
    case Kind::langs: return chars_only(v, "-,_", 512);
    case Kind::font: return v.size() <= 256 && !has_control(v);
    case Kind::colour: return colour_ok(v);
    case Kind::aspect: {
      // A plain number is tried first, so "-1" and "1.85" pass by the rule's range. "16:9" fails
      // as a number and is then split at the colon, with both sides held to 0.01 to 10000.
      if (number_ok(v, r.lo, r.hi, false)) return true;
      std::size_t colon = v.find(':');
      return colon != std::string_view::npos && number_ok(v.substr(0, colon), 0.01, 1e4, false) &&
             number_ok(v.substr(colon + 1), 0.01, 1e4, false);
    }
    case Kind::bytes: return bytes_ok(v, r.hi);
    case Kind::crop: return crop_ok(v);
    case Kind::folders: return v.size() <= 32768 && !has_control(v);
    case Kind::mix_graph: return mix_graph_ok(v);
    case Kind::vouched: return one_of(r.words, v) || is_allowed(name, v);
  }
  // Reached if a new Kind gets no case above; its values are then refused.
  return false;
}

// A name as an error shows it: control characters escaped, long ones cut.
std::string shown(std::string_view s) {
  std::string out;
  // The loop sees at most 80 bytes of the text, which bounds the message however long the page's
  // text was.
  for (unsigned char c : s.substr(0, 80)) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 80) out += "…";
  return out;
}

std::string not_allowed(std::string_view what, std::string_view name) {
  return "mpv " + std::string(what) + " '" + shown(name) + "' is not allowed";
}

// Looks the rule up under `base` but reports `shown_name`, so a page that sent a prefixed name
// sees the name it used. `where` is the bit of the place the request came from.
std::optional<std::string> checked(std::string_view shown_name, std::string_view base, std::string_view value,
                                   unsigned where) {
  const Rule* r = rule_of(base);
  // An unknown name and a known one that is not open at this place get the same answer.
  if (r == nullptr || (r->where & where) == 0) return not_allowed("option", shown_name);
  if (!value_ok(*r, base, value))
    return "mpv option '" + shown(shown_name) + "' may not be set to '" + shown(value) + "'";
  return std::nullopt;
}

// ---- paths

// The program's own files in the folder `dir` beside it (the scripts in
// "lua", the upscaling shaders in "shaders").
bool own_file(std::string_view dir_name, std::string_view path) {
  // The path must be absolute; a relative one would depend on the working directory.
  if (path.empty() || path.front() != '/' || has_control(path)) return false;
  hv::resources::Resolved dir = hv::resources::resolve(dir_name);
  if (dir.path.empty()) return false;
  std::error_code ec;
  // Both sides are made canonical, which resolves links and "..", so the comparison is between
  // real places. A path that does not exist gives an error and is refused.
  std::filesystem::path want = std::filesystem::canonical(dir.path, ec);
  if (ec) return false;
  std::filesystem::path got = std::filesystem::canonical(std::string(path), ec);
  // The file must lie directly in the folder: one in a subfolder has another parent and fails. The
  // overload with `ec` reports trouble as false instead of throwing.
  return !ec && got.parent_path() == want && std::filesystem::is_regular_file(got, ec);
}

// A picture saved straight into a screenshot folder the native side handed
// out: a plain image name there, never a path that climbs out of it.
bool into_screenshot_dir(std::string_view target) {
  if (has_control(target)) return false;
  const std::filesystem::path p{std::string(target)};
  const std::string name = p.filename().string();
  // A path ending in a slash has no file name. Comparing with the normal form refuses "." and ".."
  // steps and doubled slashes: "/pics/shots/../a.png" normalises to "/pics/a.png" and so differs.
  if (!p.is_absolute() || name.empty() || name.front() == '.' || p.lexically_normal().string() != p.string()) return false;
  std::string ext = p.extension().string();
  // Lower case for the comparison alone, so "A.PNG" is taken as a picture; the target itself is
  // left as it was.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") return false;
  // The folder has to match a recorded one as text, without a trailing slash: for "/pics/a.png"
  // the value looked up is "/pics". The disk is not consulted, so the picture need not exist yet.
  return is_allowed("screenshot-directory", p.parent_path().string());
}

// What the player may open: a local file, or a web link (yt-dlp reads the
// pages, the stream server the torrents). No other protocol: some build
// filter graphs or read devices.
bool media_ok(std::string_view v) {
  if (v.empty() || v.size() > 8192 || has_control(v)) return false;
  // An absolute path is accepted here, before any scheme is sought, so a file name containing
  // "://" causes no refusal.
  if (v.front() == '/') return true;
  std::size_t colon = v.find("://");
  // A relative path such as "clip.mkv" ends here, having neither a leading slash nor a scheme.
  if (colon == std::string_view::npos) return false;
  std::string scheme(v.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https" || scheme == "file";
}

// ---- commands

bool seek_flags_ok(std::string_view v) {
  // Splits at "+" and wants every part to be a known flag: "absolute+exact" passes. An empty text
  // or a trailing "+" leaves an empty part, which is refused.
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t plus = v.find('+', start);
    std::string_view f = v.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (!one_of("relative absolute absolute-percent relative-percent exact keyframes", f)) return false;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return true;
}

// A view of one command without its leading prefixes. It holds a reference to the caller's words
// and copies nothing, so it must not outlive them.
struct Args {
  std::string_view command;
  const std::vector<std::string>& words;
  std::size_t at;  // the command's name
  // Relies on `at` being a valid index; with `at` equal to the size the subtraction would wrap
  // round. command_refused makes sure of that first.
  std::size_t count() const { return words.size() - at - 1; }
  // Index 0 gives the command's own name, and there is no bounds check: `n` may not exceed
  // count().
  std::string_view operator[](std::size_t n) const { return words[at + n]; }  // 1 = first argument
};

// Callers pass 0 when the first argument is missing, and the message then quotes the command's
// name, which is certain to exist.
std::optional<std::string> bad_argument(const Args& a, std::size_t n) {
  return "mpv command '" + std::string(a.command) + "' may not take '" + shown(a[n]) + "'";
}

// Each branch tests its count before it reads an argument. `most` and `each` return a reason or
// nothing, so `most(k) ? most(k) : each(...)` reports surplus arguments first and looks at the
// values after that.
std::optional<std::string> arguments_refused(const Args& a) {
  const std::string_view c = a.command;
  const std::size_t n = a.count();
  auto most = [&](std::size_t k) -> std::optional<std::string> {
    // Quotes the first surplus argument, which exists because n is above k.
    if (n > k) return bad_argument(a, k + 1);
    return std::nullopt;
  };
  // Tests the arguments from `from` to the last; with none there it accepts, which is what makes
  // optional arguments optional.
  auto each = [&](std::size_t from, auto ok) -> std::optional<std::string> {
    for (std::size_t i = from; i <= n; ++i)
      if (!ok(i, a[i])) return bad_argument(a, i);
    return std::nullopt;
  };
  if (c == "stop" || c == "frame-back-step" || c == "ab-loop" || c == "playlist-next" || c == "playlist-prev")
    return most(0);
  if (c == "set" || c == "add" || c == "cycle") {
    if (n == 0) return bad_argument(a, 0);
    std::string_view name = a[1];
    // The name is looked up as it stands, so these three commands cannot reach the
    // "file-local-options/" names; set_property handles those.
    const Rule* r = rule_of(name);
    if (r == nullptr || (r->where & kSet) == 0) return not_allowed("option", name);
    if (c == "cycle") {
      // cycle carries no value to test, so it is open just to switches, where both outcomes are
      // acceptable values.
      if (r->kind != Kind::flag) return not_allowed("option", name);
      return most(1);
    }
    if (n < 2) return bad_argument(a, 1);
    if (c == "add") {
      const bool numeric = r->kind == Kind::number || r->kind == Kind::whole;
      // A step may be as large as the rule's range is wide, either way: brightness runs from -100
      // to 100, so its steps go from -200 to 200 and must be whole.
      if (!numeric || !number_ok(a[2], -(r->hi - r->lo), r->hi - r->lo, r->kind == Kind::whole))
        return bad_argument(a, 2);
    } else if (auto why = checked(name, name, a[2], kSet)) {
      return why;
    }
    return most(2);
  }
  if (c == "seek") {
    if (n == 0 || !number_ok(a[1], -1e9, 1e9, false)) return bad_argument(a, n == 0 ? 0 : 1);
    // The arguments after the position are flags, each of which may join several with "+".
    return most(3) ? most(3) : each(2, [](std::size_t, std::string_view v) { return seek_flags_ok(v); });
  }
  if (c == "loadfile") {
    if (n == 0 || !media_ok(a[1])) return bad_argument(a, n == 0 ? 0 : 1);
    if (n >= 2 && !one_of("replace append append-play insert-next insert-next-play insert-at insert-at-play", a[2]))
      return bad_argument(a, 2);
    if (n >= 3 && !number_ok(a[3], -1, kBig, true)) return bad_argument(a, 3);
    // A fourth argument is refused whatever it says. libmpv reads per-file options there, and
    // these would get past the option rules.
    return most(3);
  }
  if (c == "sub-add" || c == "audio-add") {
    if (n == 0 || !media_ok(a[1])) return bad_argument(a, n == 0 ? 0 : 1);
    if (n >= 2 && !one_of("auto select cached", a[2])) return bad_argument(a, 2);
    // The third and fourth arguments are free text, so just their length and control characters
    // are checked.
    return most(4) ? most(4) : each(3, [](std::size_t, std::string_view v) { return v.size() <= 256 && !has_control(v); });
  }
  if (c == "sub-remove") return most(1) ? most(1) : each(1, [](std::size_t, std::string_view v) { return number_ok(v, 0, kBig, true); });
  if (c == "playlist-play-index")
    return most(1) ? most(1) : each(1, [](std::size_t, std::string_view v) {
      return one_of("current none", v) || number_ok(v, -1, kBig, true);
    });
  if (c == "playlist-remove")
    return most(1) ? most(1) : each(1, [](std::size_t, std::string_view v) {
      return v == "current" || number_ok(v, 0, kBig, true);
    });
  // Needs exactly two positions. With too few arguments the message quotes the last one given, or
  // the command's name if there is none; with too many it quotes the third.
  if (c == "playlist-move")
    return n != 2 ? bad_argument(a, n < 2 ? n : 3)
                  : each(1, [](std::size_t, std::string_view v) { return number_ok(v, 0, kBig, true); });
  if (c == "frame-step")
    return most(2) ? most(2) : each(1, [](std::size_t i, std::string_view v) {
      // The first argument is a whole frame count, which may be negative; the second is a mode
      // word.
      return i == 1 ? number_ok(v, -kBig, kBig, true) : one_of("play seek mute", v);
    });
  if (c == "screenshot")
    return most(1) ? most(1) : each(1, [](std::size_t, std::string_view v) { return one_of("subtitles video window", v); });
  if (c == "screenshot-to-file") {
    // Two ways in: the exact path was recorded under "screenshot-to-file", or the target is a
    // picture directly inside a recorded folder.
    if (n == 0 || !(is_allowed("screenshot-to-file", a[1]) || into_screenshot_dir(a[1]))) return bad_argument(a, n == 0 ? 0 : 1);
    if (n >= 2 && !one_of("subtitles video window", a[2])) return bad_argument(a, 2);
    return most(2);
  }
  if (c == "af") {
    // Both forms are compared as whole texts, so the filter's parameters cannot vary; a changed
    // filter on the page needs the same change in kLevelling.
    if (n != 2 || !((a[1] == "add" && a[2] == kLevelling) || (a[1] == "remove" && a[2] == "@hvnorm")))
      return bad_argument(a, n == 0 ? 0 : std::min<std::size_t>(n, 2));
    return std::nullopt;
  }
  if (c == "change-list") {
    if (n != 3 || a[1] != "glsl-shaders") return not_allowed("option", n == 0 ? std::string_view() : a[1]);
    // "clr" still needs its third argument, as an empty text. "append" takes one shader file for
    // each command, and own_file tests it.
    if ((a[2] == "clr" && a[3].empty()) || (a[2] == "append" && own_file("shaders", a[3]))) return std::nullopt;
    return bad_argument(a, 3);
  }
  if (c == "load-script") {
    if (n != 1 || !own_file("lua", a[1])) return bad_argument(a, n == 0 ? 0 : 1);
    return std::nullopt;
  }
  if (c == "script-message-to") {
    auto num = [](std::string_view v) { return number_ok(v, -1e4, 1e4, false); };
    // Each accepted message is spelled out in full: target, message name, argument count and the
    // form of each argument. A new script message needs its own line here.
    if (n == 5 && a[1] == "zoompan" && a[2] == "zoompan" && num(a[3]) && num(a[4]) && num(a[5])) return std::nullopt;
    if (n == 6 && a[1] == "sublines" && a[2] == "place" && one_of("0 1", a[3]) && num(a[4]) && num(a[5]) &&
        one_of("top bottom", a[6]))
      return std::nullopt;
    return "mpv command 'script-message-to' may not send that message";
  }
  // Reached by a name that is in kCommands but has no branch above, so adding a command takes both
  // changes.
  return not_allowed("command", c);
}

}  // namespace

void allow_value(std::string_view name, std::string_view value) {
  std::lock_guard lock(allowed().m);
  // A set, so recording the same pair twice changes nothing. Several values may stand under one
  // name.
  allowed().values.emplace(std::string(name), std::string(value));
}

void forget_allowed_values() {
  std::lock_guard lock(allowed().m);
  allowed().values.clear();
}

std::optional<std::string> option_refused(std::string_view name, std::string_view value) {
  // Looks up the name as sent, prefix included: a value recorded for "hwdec" does not count for
  // "file-local-options/hwdec", which goes on to the rule.
  if (is_allowed(name, value)) return std::nullopt;  // the user's own mpv.conf
  constexpr std::string_view local = "file-local-options/";
  // Names under the prefix need the kLocal bit and names without it need kSet, so "pause" may be
  // set directly but not for one file.
  if (name.substr(0, local.size()) == local) return checked(name, name.substr(local.size()), value, kLocal);
  return checked(name, name, value, kSet);
}

// Does not strip the "file-local-options/" prefix, so such a name finds no rule and is refused
// unless that exact pair was recorded.
std::optional<std::string> init_option_refused(std::string_view name, std::string_view value) {
  if (is_allowed(name, value)) return std::nullopt;
  return checked(name, name, value, kInit);
}

// Not tied to the option table: any name of up to 160 letters, digits, "-", "/", "_" and "."
// passes, for example "track-list/0/title".
std::optional<std::string> read_refused(std::string_view name) {
  // A read changes nothing; its name only has to be one libmpv reads as a
  // property path, whole.
  if (name.empty() || !chars_only(name, "-/_.", 160)) return "mpv property '" + shown(name) + "' cannot be read";
  return std::nullopt;
}

std::optional<std::string> command_refused(const std::vector<std::string>& words) {
  std::size_t at = 0;
  while (at < words.size() && words[at] == "async") ++at;
  // Covers an empty list and one made up of nothing but "async". Past this point `at` is a valid
  // index, as Args requires.
  if (at == words.size()) return not_allowed("command", words.empty() ? std::string_view() : words.back());
  const std::string& name = words[at];
  if (std::find(kCommands.begin(), kCommands.end(), name) == kCommands.end())
    return not_allowed("command", name);
  // kCommands knows nothing of prefixes, so this is where "async" is held to the one command that
  // may have it.
  if (at > 0 && name != "screenshot-to-file") return not_allowed("command", "async " + name);
  return arguments_refused(Args{name, words, at});
}

// Without a value the line is being removed, so the key alone decides. Recorded pairs count here
// just for keys of Kind::vouched, through value_ok.
std::optional<std::string> conf_line_refused(std::string_view key, const std::optional<std::string>& value) {
  const Rule* r = rule_of(key);
  if (r == nullptr || (r->where & kConf) == 0)
    return "mpv.conf key '" + shown(key) + "' is not one the settings write";
  if (value && !value_ok(*r, key, *value))
    return "mpv.conf key '" + shown(key) + "' may not be set to '" + shown(*value) + "'";
  return std::nullopt;
}

// A path list comes as a list of texts (libmpv would split one text on ":"):
// only a folder-list option takes one, each item checked by its rule. Their
// length is the page's: a film's track folders come whole, however many the
// folder walk found (its entry budget bounds them), within the message size
// the transport takes.
std::optional<std::string> list_refused(std::string_view name, const json& items,
                                        std::optional<std::string> (*each)(std::string_view, std::string_view)) {
  // The name is looked up unstripped, so a list under "file-local-options/" is refused.
  const Rule* r = rule_of(name);
  if (r == nullptr || r->kind != Kind::folders)
    return "mpv option '" + shown(name) + "' takes a text, number or switch";
  for (const json& item : items) {
    if (!item.is_string()) return "mpv option '" + shown(name) + "' takes a list of texts";
    // `each` is the caller's check for a single text, option_refused or init_option_refused, so
    // items keep to the same places as a plain value would. The first refused item decides.
    if (auto why = each(name, item.get<std::string>())) return why;
  }
  return std::nullopt;
}

std::optional<std::string> page_call_refused(std::string_view op, std::string_view args_json) {
  // Has to run before the parse below, which would otherwise work on text that had not passed
  // these limits.
  if (auto why = hv::json::outside_json_refused(args_json)) return "mpv " + std::string(op) + ": " + *why;
  // With exceptions switched off, unreadable text gives a discarded value instead of a throw; that
  // is not an object, so the next line refuses it.
  const json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) return "mpv " + std::string(op) + ": the arguments are not a JSON object";
  // A missing key and one that holds something other than text both give nothing, so the callers
  // need a single test.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (op == "destroy") return std::nullopt;
  if (op == "get_property") {
    std::optional<std::string> name = text_of("name");
    if (!name) return std::string("mpv get_property: no property name");
    return read_refused(*name);
  }
  if (op == "set_property") {
    std::optional<std::string> name = text_of("name");
    if (!name) return std::string("mpv set_property: no property name");
    auto it = args.find("value");
    // Arrays go item by item to the folder-list check; everything else has to become one text
    // first.
    if (it != args.end() && it->is_array()) return list_refused(*name, *it, option_refused);
    // A missing "value" is treated like one that has no text form, and both are refused below.
    std::optional<std::string> value = it == args.end() ? std::nullopt : option_text(*it);
    if (!value) return "mpv option '" + shown(*name) + "' takes a text, number or switch";
    return option_refused(*name, *value);
  }
  if (op == "command") {
    std::optional<std::string> name = text_of("name");
    if (!name) return std::string("mpv command: no command name");
    // The command's name comes first and its arguments follow, the layout command_refused expects.
    std::vector<std::string> words{*name};
    // A missing "args" and a null one both mean a command without arguments.
    if (auto it = args.find("args"); it != args.end() && !it->is_null()) {
      if (!it->is_array() || it->size() > 16) return "mpv command '" + shown(*name) + "': arguments are not a short list";
      for (const json& a : *it) {
        if (!a.is_string() && !a.is_number()) return "mpv command '" + shown(*name) + "': an argument is not a text or number";
        // Numbers become their JSON text, so 5 is checked as "5" by the same rules as a text
        // argument.
        words.push_back(a.is_string() ? a.get<std::string>() : a.dump());
      }
    }
    return command_refused(words);
  }
  if (op == "init") {
    const json empty = json::object();
    auto config = args.find("mpvConfig");
    // A missing or non-object mpvConfig counts as empty. `c` refers to one of two named objects
    // without a copy, so `empty` has to live as long as `c` does.
    const json& c = config != args.end() && config->is_object() ? *config : empty;
    for (const char* key : {"initialOptions", "observedProperties"}) {
      auto it = c.find(key);
      // Both have to be objects before the loops below, because key() throws on an iterator over
      // anything else.
      if (it != c.end() && !it->is_object()) return "mpv init: " + std::string(key) + " is not an object";
    }
    if (auto it = c.find("initialOptions"); it != c.end())
      for (auto o = it->begin(); o != it->end(); ++o) {
        if (o->is_array()) {
          if (auto why = list_refused(o.key(), *o, init_option_refused)) return why;
          continue;
        }
        std::optional<std::string> value = option_text(*o);
        if (!value) return "mpv option '" + shown(o.key()) + "' takes a text, number or switch";
        // The first refused option refuses the whole start, so no start passes with part of its
        // options dropped.
        if (auto why = init_option_refused(o.key(), *value)) return why;
      }
    // Just the names are checked, as for a read; the values beside them are not looked at.
    if (auto it = c.find("observedProperties"); it != c.end())
      for (auto o = it->begin(); o != it->end(); ++o)
        if (auto why = read_refused(o.key())) return why;
    return std::nullopt;
  }
  // An operation added to the plugin is refused until it gets a branch here.
  return "mpv: no operation " + shown(op);
}

std::size_t allowed_name_count() { return std::size(kOptions) + kCommands.size(); }

}  // namespace hv::mpv_bridge
