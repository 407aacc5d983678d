// Torrent, casting, DLNA, catalog, subtitle-service and web-link commands.
#include "src/platform/mpv_bridge/mpv_guard.h"
#include "src/commands/params.h"
#include "src/announce/announce.h"
#include "src/commands/results.h"
#include "src/feeds/feeds.h"
#include "src/catalog/indexer.h"
#include "src/catalog/proxy.h"
#include "src/catalog/torrent.h"
#include "src/platform/secret_store/secret_store.h"
#include "base/http/profiles.h"
#include "base/text/text.h"
#include "src/shell/entry.h"
#include "src/shell/shell.h"
#include "src/movie_hash/movie_hash.h"
#include "src/oembed/oembed.h"
#include "src/subs/account.h"
#include "src/subs/download.h"
#include "src/subs/search.h"
#include "base/app_dir/app_dir.h"
#include "base/fs/atomic_file.h"
#include "src/records/catalog.h"
#include "src/ytdlp/locate/locate.h"
#include "src/ytdlp/manage/ytdlp_manage.h"
#include "src/torrent/dirs/folder_commands.h"
#include "src/poster/poster.h"
#include "src/torrent/service/add.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/status.h"
#include "base/json/writer.h"
#include "src/cast/prepare/cache_commands.h"
#include "src/cast/prepare/ffmpeg_run.h"
#include "src/cast/prepare/hls.h"
#include "src/cast/prepare/remux.h"
#include "src/cast/service/cast_service.h"
#include "src/torrent/service/source.h"
#include "src/dlna/diagnose/diagnose.h"
#include "src/dlna/service/service.h"
#include "src/commands/page_paths.h"
#include "src/path_grants/path_grants.h"

namespace hv::commands {
namespace {

using S = std::string;
using Texts = std::vector<std::string>;
using U64 = std::uint64_t;
using I64 = std::int64_t;
using I32 = std::int32_t;
using hv::host::CastService;
using hv::host::DlnaService;
using hv::host::TorrentService;
using namespace hv::records;
constexpr Mode Sync = Mode::Sync;
constexpr Mode Async = Mode::Async;

constexpr std::string_view kAirPlay = "AirPlay is macOS only";
// Accepts whatever arguments the table entry lists, so one body serves the four refused commands.
// The arguments are still decoded first: a call with a missing required argument gets that error
// and not this text.
auto airplay_refused = [](auto&&...) { return Reply::error(std::string(kAirPlay)); };

// When no copy is found, the reply is the default record and the player is granted no new value.
Reply ytdlp_status(const Env*) {
  auto data = hv::app_dir::app_dir(hv::app_dir::Kind::data).path;
  auto env = hv::ytdlp::SearchEnv::from_process(data, hv::app_dir::exe_dir().path);
  YtdlpStatus st;
  if (auto found = hv::ytdlp::find_ytdlp(env)) {
    st.path = std::filesystem::path(*found);
    // The managed copy is recognized by comparing the found path with the place where
    // ytdlp_install puts its file, both derived from the same data folder. `st.path` has to be
    // filled before this line, which reads it.
    st.managed = hv::ytdlp::is_managed_copy(*st.path, hv::ytdlp::managed_ytdlp_path(data));
    // The page hands this path to the player's yt-dlp hook.
    hv::mpv_bridge::allow_value("script-opts", "ytdl_hook-ytdl_path=" + st.path->string());
    // The tool is not run here: asking its version costs seconds at every
    // start, and install and update report the version themselves.
  }
  return json_reply(st);
}

std::optional<std::filesystem::path> announce_folder() {
  return hv::announce::announce_dir(hv::app_dir::app_dir(hv::app_dir::Kind::data).path);
}

// The maker's other product, installed for this user or the machine.
bool other_product_installed() {
  // Without a registry store the answer is simply no, so the announcement settings can be built on
  // a system that has none.
  auto store = hv::shell::program_env().registry;
  if (!store) return false;
  constexpr std::string_view key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvane2";
  // An uninstall entry in either hive is enough, and the search ends at the first one that opens.
  for (auto hive : {hv::registry::Hive::current_user, hv::registry::Hive::local_machine}) {
    hv::registry::Key k;
    // open_key gives a value that tests false on success, hence the negation. The key is opened
    // for reading and its contents are not looked at.
    if (!store->open_key(hive, key, hv::registry::Access::read, k)) return true;
  }
  return false;
}

// The installed flag is set after the environment has been read, so the registry's answer is the
// one that counts. The settings are built anew for each announcement command.
hv::announce::Settings announce_settings() {
  hv::announce::Settings s = hv::announce::Settings::from_environment();
  s.other_product_installed = other_product_installed();
  return s;
}

// Returns the path and error as one result, so a missing cache folder is reported by the call that
// needs it and the bodies below don't check for it themselves.
hv::app_dir::DirResult cache_dir() { return hv::app_dir::app_dir(hv::app_dir::Kind::cache); }

hv::torrent::TorrentService& service_of(TorrentService* t) {
  // Commands run on several runtime threads, so the first use must be guarded: call_once lets one
  // caller fetch the service while the others wait. If that call throws, the flag stays unset and
  // the next command tries again.
  std::call_once(t->made, [t] { t->service = hv::torrent::process_service(); });
  return *t->service;
}

hv::torrent::LeaveSession leave_of(TorrentService* t) {
  // The service is fetched inside the callback, not when it is built, so a folder command that
  // never calls it doesn't start the torrent service. The callback holds the bare pointer `t`,
  // which must outlive it.
  return [t](const std::string& hash) { hv::torrent::torrent_leave_session(service_of(t), hash); };
}

// Chromecast session and loading.
Reply optional_error(const std::optional<std::string>& err) { return err ? Reply::error(*err) : Reply::null(); }

// The null reply carries no outcome of the connection. The session's state is read through
// cast_status.
Reply cast_connect(const CastDeviceInfo& device, CastService* cast) {
  hv::cast::cast_connect(*cast, device);
  return Reply::null();
}
Reply cast_status(CastService* cast) { return json_reply(hv::cast::cast_status(*cast)); }
// An absent `value` is passed on as absent and not turned into zero, so the cast code can tell an
// action without a number from one with the number 0.
Reply cast_control(const S& action, const std::optional<double>& value, CastService* cast) {
  return optional_error(hv::cast::cast_control(*cast, action, value));
}
Reply cast_disconnect(CastService* cast) { return json_reply(hv::cast::cast_disconnect(*cast)); }
Reply cast_devices(CastService* cast) { return json_reply(hv::cast::cast_devices(*cast)); }
Reply cast_load(const S& path, double position, const std::optional<S>& title, bool hidden,
                const std::optional<S>& hls, CastService* cast) {
  return optional_error(hv::cast::cast_load(*cast, path, position, title, hidden, hls));
}
Reply cast_load_url(const S& url, const S& name, double position, const std::optional<S>& title, CastService* cast) {
  return optional_error(hv::cast::cast_load_url(*cast, url, name, position, title));
}
Reply cast_serve_torrent(const S& hash, U64 index, const S& name, const S& device_ip, bool hidden, CastService* cast,
                         TorrentService* ts) {
  // The source gets a weak pointer to the torrent service, so a stream that the cast side still
  // holds doesn't by itself keep that service alive.
  auto source = std::make_shared<hv::torrent::ServiceSource>(service_of(ts).weak_from_this());
  auto r = hv::cast::cast_serve_torrent(*cast, source, hash, index, name, device_ip, hidden);
  // Here the string alternative of the variant is the successful result and Failure the error. In
  // torrent_add the string is the error, so the two checks can't be copied from one to the other.
  if (auto* f = std::get_if<hv::Failure>(&r)) return Reply::error(f->text);
  return json_reply(std::get<std::string>(r));
}

// Torrent streaming service.
Reply torrent_add(const S& source, const SessionPrefs& prefs, const Env*, TorrentService* ts) {
  // The download roots are loaded before service_of is called. If they can't be read, the command
  // fails without having started the torrent service.
  auto roots = hv::torrent::torrent_roots_load(cache_dir());
  if (!roots) return Reply::error(roots.error());
  auto r = hv::torrent::resolve_and_add_torrent(service_of(ts), *roots, source, prefs);
  // A plain string in this variant is the error text; success is the TorrentAdded record.
  if (auto* e = std::get_if<std::string>(&r)) return Reply::error(*e);
  return json_reply(std::get<TorrentAdded>(r));
}

Reply torrent_buffered(const S& hash, U64 index, TorrentService* ts) {
  // write_buffered_ranges already returns JSON text. Sending it through json_reply would encode it
  // again, as one quoted string.
  return Reply::json(write_buffered_ranges(hv::torrent::torrent_buffered(service_of(ts), hash, index)));
}

// The folders of running torrents stay: their files are open.
Reply torrent_clear_cache(const Env*, TorrentService* ts) {
  // The hashes of running torrents are gathered before the clearing starts and handed over as the
  // set to spare. The transparent comparator lets the set be searched with a string view without
  // building a string.
  std::set<S, std::less<>> running;
  for (auto& h : hv::torrent::running_torrents(service_of(ts))) running.insert(h);
  auto freed = hv::torrent::torrent_clear_cache(cache_dir(), running);
  return freed ? json_reply(*freed) : Reply::error(freed.error());
}

Reply torrent_dir(const Env*) {
  auto info = hv::torrent::torrent_dir_info(cache_dir());
  if (!info) return Reply::error(info.error());
  // The record is written as a two-item list, for example ["/data/films",false], so the page reads
  // folder and flag by position.
  return json_reply(TorrentDir{info->folder, info->is_default});
}

Reply torrent_forget(const S& path, const Env*, TorrentService* ts) {
  std::vector<std::string> posters;
  // The call fills `posters` with the ids that belong to the forgotten files and uses the callback
  // to take a torrent out of the session.
  auto size = hv::torrent::torrent_forget(cache_dir(), path, leave_of(ts), &posters);
  // Checked before any poster is touched: when forgetting the torrent fails, its posters stay.
  if (!size) return Reply::error(size.error());
  // The posters of its files go with it, watched lately or not.
  const auto cache = cache_dir();
  for (const auto& id : posters) hv::poster::forget_poster({cache.path, cache.error}, id);
  return json_reply(*size);
}

// Takes away chosen files of a torrent by name, where torrent_forget takes the path alone. Unlike
// there, no poster ids are collected, so this body removes no posters.
Reply torrent_forget_files(const S& path, const Texts& names, const Env*, TorrentService* ts) {
  auto freed = hv::torrent::torrent_forget_files(cache_dir(), path, names, leave_of(ts));
  return freed ? json_reply(*freed) : Reply::error(freed.error());
}

// The list comes from the cache folder and the service argument is unused, so asking for it
// doesn't start the torrent service. The argument must still be registered, because it is obtained
// before the body runs.
Reply torrent_list(const Env*, TorrentService*) {
  auto list = hv::torrent::torrent_list_entries(cache_dir());
  if (!list) return Reply::error(list.error());
  auto text = write_torrent_list(*list);
  // Writing the list can fail on its own, apart from reading it, so the text needs a second check
  // before it is moved into the reply.
  if (!text) return Reply::error(text.error());
  return Reply::json(std::move(*text));
}

Reply torrent_local_path(const S& hash, U64 index, const Env*, TorrentService* ts) {
  // The roots are needed beside the service to work out where the file lies. As in torrent_add,
  // failing to load them ends the command before the service is fetched.
  auto roots = hv::torrent::torrent_roots_load(cache_dir());
  if (!roots) return Reply::error(roots.error());
  return Reply::json(hv::torrent::write_local_file(hv::torrent::torrent_local_path(service_of(ts), *roots, hash, index)));
}

Reply torrent_port_status(bool on, TorrentService* ts) {
  return Reply::json(write_port_status(hv::torrent::torrent_port_status(service_of(ts), on)));
}

Reply torrent_prefetch(const S& hash, U64 index, TorrentService* ts) {
  // The optional holds an error text, so a value means failure and an empty one success. The same
  // form is used by torrent_relocate and torrent_set_dir.
  if (auto err = hv::torrent::torrent_prefetch(service_of(ts), hash, index)) return Reply::error(*err);
  return Reply::null();
}

Reply torrent_release(const S& hash, TorrentService* ts) {
  hv::torrent::torrent_release(service_of(ts), hash);
  return Reply::null();
}

Reply torrent_relocate(const S& old_hash, const S& new_hash, const Env*, TorrentService* ts) {
  // Both hashes go to the folder code together with the callback, which lets that code make a
  // torrent leave the session while its files are being dealt with.
  if (auto err = hv::torrent::torrent_relocate(cache_dir(), old_hash, new_hash, leave_of(ts))) return Reply::error(*err);
  return Reply::null();
}

Reply torrent_set_dir(const std::optional<S>& path, const Env*) {
  // A missing path is valid and skips the length check; it is passed on as absent, which differs
  // from an empty text.
  if (path)
    if (auto err = kept_too_long("torrent_set_dir", "path", *path, kMaxKeptPath)) return Reply::error(*err);
  // folder_chosen is handed over as a function and not called here, so this body grants no access
  // itself, and a path refused by the length check above never reaches it.
  if (auto err = hv::torrent::torrent_set_dir(cache_dir(), path, hv::path_grants::folder_chosen)) return Reply::error(*err);
  return Reply::null();
}

Reply torrent_set_encryption(EncryptionMode mode, TorrentService* ts) {
  return json_reply(hv::torrent::torrent_set_encryption(service_of(ts), mode));
}
Reply torrent_set_port_forward(bool on, TorrentService* ts) {
  return json_reply(hv::torrent::torrent_set_port_forward(service_of(ts), on));
}
Reply torrent_set_proxy(const S& url, TorrentService* ts) {
  // The address is measured in bytes before the service is fetched: 4096 pass, 4097 are refused
  // with an invalid-argument text that names `url`.
  if (auto err = kept_too_long("torrent_set_proxy", "url", url, kMaxKeptLink)) return Reply::error(*err);
  return json_reply(hv::torrent::torrent_set_proxy(service_of(ts), url));
}
// The password of the torrent proxy lives in the desktop's secret store,
// keyed by the proxy's "user@host:port"; the stored preferences keep the
// address without it.
constexpr std::string_view kProxySecrets = "app.halvane.torrent-proxy";

Reply torrent_proxy_secret(const S& account) {
  // Two layers come back. A store that can't be read gives an error reply, while the optional text
  // inside is written as it stands, so an account without an entry is not an error.
  auto got = hv::secret_store::read(kProxySecrets, account);
  if (!got.ok()) return Reply::error(got.error());
  return json_reply(*got);
}

// An empty secret forgets the entry.
Reply torrent_proxy_secret_set(const S& account, const S& secret) {
  // Both lengths are checked before the store is touched, so a refused call leaves the saved entry
  // unchanged. The account may hold 512 bytes and the secret 1024.
  if (auto err = kept_too_long("torrent_proxy_secret_set", "account", account, kMaxKeptName)) return Reply::error(*err);
  if (auto err = kept_too_long("torrent_proxy_secret_set", "secret", secret, kMaxKeptSecret)) return Reply::error(*err);
  auto done = secret.empty() ? hv::secret_store::remove(kProxySecrets, account)
                             : hv::secret_store::write(kProxySecrets, account, secret);
  // One check covers both branches, since removing and writing return the same kind of result. The
  // page gets true in either case and isn't told which was done.
  if (!done.ok()) return Reply::error(done.error());
  return json_reply(true);
}

Reply torrent_set_route(const Route& route, TorrentService* ts) {
  return json_reply(hv::torrent::torrent_set_route(service_of(ts), route));
}
Reply torrent_set_seeding(bool seeding, TorrentService* ts) {
  return json_reply(hv::torrent::torrent_set_seeding(service_of(ts), seeding));
}
Reply torrent_status(const S& hash, U64 index, TorrentService* ts) {
  return json_reply(hv::torrent::torrent_status(service_of(ts), hash, index));
}

// AirPlay has no counterpart on this system: its commands read their
// arguments and find nothing.
Reply airplay_detect(bool, const Env*) { return Reply::null(); }
Reply airplay_disconnect(const Env*) { return json_reply(0.0); }
Reply airplay_routes(const Env*) { return json_reply(false); }
// A default record still has its full shape: the default renderer status, followed by `peer` and
// `model` as null. The page can read the same members as from a real status.
Reply airplay_status(const Env*) { return json_reply(AirPlayStatus{}); }

// Media preparation for receivers. Progress goes to the page as one number
// per whole percent.
void emit_prepare_progress(double fraction) {
  // The event's payload must be JSON text, so the fraction is written as a bare number: halfway is
  // a number equal to 0.5, not 50 and not a quoted string.
  std::string text;
  hv::json::append_double(text, fraction);
  emit_event("halvane://cast-prepare", std::move(text));
}

// Shared by the preparation commands that yield one path, so they answer success as a JSON string
// and failure as an error in the same way.
Reply path_reply(const hv::Result<std::string>& r) { return r ? json_reply(*r) : Reply::error(r.error()); }

Reply cast_prepare(const S& path, I64 audio_index, bool transcode, I64 channels, bool hevc_tag, double duration,
                   U64 cap, const Env*, CastService* cast) {
  // The braces fill the request by position, so their order must follow the request type's
  // members. `transcode` and `hevc_tag` are both bool and `audio_index` and `channels` both I64:
  // swapping such a pair would compile and send wrong values.
  return path_reply(hv::cast::cast_prepare(
      *cast, {path, audio_index, transcode, channels, hevc_tag, duration, cap}, emit_prepare_progress));
}

Reply cast_prepare_tracks(const S& path, const std::vector<TrackSource>& audio, const std::vector<TrackSource>& subs,
                          bool hevc_tag, double duration, U64 cap, bool probe, const Env*, CastService* cast) {
  // The result is nested: failure is an error, success without a value is null, and success with a
  // value is JSON. The page must therefore accept null here, which cast_prepare never gives as its
  // success answer.
  auto r = hv::cast::cast_prepare_tracks(*cast, {path, audio, subs, hevc_tag, duration, cap, probe},
                                         emit_prepare_progress);
  if (!r) return Reply::error(r.error());
  return *r ? json_reply(**r) : Reply::null();
}

// `transcodeAudio` is read and has no effect: the audio is always AAC.
Reply cast_hls_prepare(const S& path, I64 audio_index, bool, I64 channels, bool fmp4, double duration, const Env*,
                       CastService* cast) {
  return path_reply(hv::cast::cast_hls_prepare(*cast, {path, audio_index, channels, fmp4, duration},
                                               emit_prepare_progress));
}

Reply airplay_hls_prepare(const S& path, const HlsPlan& plan, double duration, const Env*, CastService* cast) {
  // The plan comes ready made from the page and is passed beside the path, where cast_hls_prepare
  // builds its request from separate arguments. Both report progress through the same event.
  return path_reply(hv::cast::airplay_hls_prepare(*cast, path, plan, duration, emit_prepare_progress));
}

Reply cast_prepare_cached(const S& path, I64 audio_index, bool transcode, const Env*) {
  // Looks for an earlier result by path, audio track and transcode choice, without needing the
  // cast service. Null means there is none, which is an ordinary answer and not an error.
  auto hit = hv::cast::cast_prepare_cached(path, audio_index, transcode);
  return hit ? json_reply(*hit) : Reply::null();
}

Reply cast_forget_prepared(const S& path, const Env*) {
  auto err = hv::cast::cast_forget_prepared(path);
  return err ? Reply::error(*err) : Reply::null();
}

Reply cast_cache_size(const Env*) { return json_reply(hv::cast::cast_cache_size()); }

Reply cast_clear_cache(const Env*, CastService* cast) {
  // The cast service goes along with the request, unlike in cast_cache_size, which needs no
  // service. The reply is the value that the clearing returned.
  auto freed = hv::cast::cast_clear_cache(*cast);
  return freed ? json_reply(*freed) : Reply::error(freed.error());
}

Reply cast_prepare_cancel(CastService* cast) {
  // The null reply confirms the request to cancel, not that a running preparation has ended.
  hv::cast::cast_prepare_cancel(*cast);
  return Reply::null();
}

// DLNA renderers. The asynchronous bodies run on the command runtime and
// wait there for the DLNA tasks they start.
Reply dlna_status(DlnaService* d, CastService* c) { return json_reply(hv::dlna::dlna_status(*d, *c)); }

Reply dlna_connect(const DlnaDeviceInfo& device, DlnaService* d) {
  hv::dlna::dlna_connect(*d, device);
  return Reply::null();
}

Reply dlna_devices(DlnaService* d) { return json_reply(hv::dlna::dlna_devices(*d)); }

Reply dlna_discover_start(const std::optional<Texts>& hints, DlnaService* d) {
  // Missing or null hints become an empty list, so the discovery code has one case less to handle.
  hv::dlna::dlna_discover_start(*d, hints.value_or(Texts{}));
  return Reply::null();
}

Reply dlna_discover_stop(DlnaService* d) {
  hv::dlna::dlna_discover_stop(*d);
  return Reply::null();
}

Reply dlna_disconnect(DlnaService* d, CastService* c) {
  // run_to_end blocks the calling thread until the task is done, so the bodies that use it are
  // registered as Async. A body that gains such a wait must not stay Sync.
  return json_reply(hv::dlna::run_to_end(hv::dlna::dlna_disconnect(*d, *c)));
}

// This Failure is the DLNA one, which may be empty and then means success. It is not the
// hv::Failure with a `text` member that cast_serve_torrent looks for.
Reply failure_reply(const hv::dlna::Failure& f) { return f ? Reply::error(*f) : Reply::null(); }

Reply dlna_control(const S& action, const std::optional<double>& value, DlnaService* d) {
  return failure_reply(hv::dlna::run_to_end(hv::dlna::dlna_control_run(*d, action, value)));
}

Reply dlna_load(const S& path, double position, const std::optional<S>& title, bool hidden,
                const std::optional<S>& subtitle, const Env*, DlnaService* d, CastService* c) {
  // The request is filled by position: `title` and `subtitle` are both optional texts with the
  // hidden flag between them, so a changed order in the type must be followed here.
  return failure_reply(
      hv::dlna::run_to_end(hv::dlna::dlna_load(*d, *c, {path, position, title, hidden, subtitle})));
}

Reply dlna_load_url(const S& url, const S& mime, U64 size, double duration, double position,
                    const std::optional<S>& title, const std::optional<S>& subtitle, const Env*, DlnaService* d,
                    CastService* c) {
  // Size, duration and position stand side by side, and the last two are both doubles. Nothing but
  // their order keeps them apart, so it must match the request type.
  return failure_reply(hv::dlna::run_to_end(
      hv::dlna::dlna_load_url(*d, *c, {url, mime, size, duration, position, title, subtitle})));
}

Reply cast_diagnose(const S& ip, const std::optional<std::uint16_t>& port, const std::optional<S>& location) {
  // A receiver that doesn't answer is not an error of this command: what was found out is in the
  // list of checks, and that list is the reply. Port and location may be missing and are passed on
  // as such.
  auto checks = hv::dlna::run_to_end(
      hv::dlna::cast_dlna_diagnose(ip, port, location, hv::dlna::castv2_handshake()));
  return Reply::json(write_diagnose_checks(checks));
}

// Catalog and indexer search.
// HV_CATALOG_CONFIG, when set, stands for the maker's configuration file, so
// that tests never reach the maker's host.
Reply catalog_config(const S& url) {
  // A variable that is set but empty counts as unset, so the page's `url` is used then. With a
  // non-empty value `url` is ignored.
  const char* over = std::getenv("HV_CATALOG_CONFIG");
  return json_reply(hv::catalog::catalog_config(over && *over ? std::string(over) : url));
}
Reply catalog_ready(const S& proxy) { return json_reply(hv::catalog::catalog_ready(proxy)); }

Reply catalog_search(const S& proxy, const S& query, const S& locale) {
  auto items = hv::catalog::catalog_search(proxy, query, locale);
  return items ? json_reply(*items) : Reply::error(items.error());
}

Reply catalog_trending(const S& proxy, const S& locale) {
  auto items = hv::catalog::catalog_trending(proxy, locale);
  return items ? json_reply(*items) : Reply::error(items.error());
}

Reply catalog_details(const S& proxy, const S& kind, I64 id, const S& locale) {
  auto d = hv::catalog::catalog_details(proxy, kind, id, locale);
  return d ? json_reply(*d) : Reply::error(d.error());
}

hv::catalog::ReleaseSearch release_search(const S& base, const std::optional<S>& key, const S& title, const S& original,
                                          std::optional<I32> year, std::optional<I32> season) {
  // Builds the search for both catalog_releases and catalog_find_update, so the two ask the
  // indexer in the same way. A missing key becomes an empty text, while a missing year or season
  // stays missing and isn't mistaken for 0.
  return {base, key.value_or(""), title, original, year, season};
}

Reply catalog_releases(const S& base, const std::optional<S>& key, const S& title, const S& original,
                       std::optional<I32> year, std::optional<I32> season) {
  auto list = hv::catalog::find_releases(release_search(base, key, title, original, year, season));
  return list ? json_reply(*list) : Reply::error(list.error());
}

Reply catalog_find_update(const S& base, const std::optional<S>& key, const S& title, const S& original,
                          std::optional<I32> year, std::optional<I32> season, const S& known_url, const S& known_hash,
                          const S& known_name, I64 known_quality) {
  // The four known values describe the release that the page already has, and they are matched by
  // position. Three of them are plain texts, so a swap of address, hash and name would go
  // unnoticed by the compiler.
  auto found = hv::catalog::find_update(release_search(base, key, title, original, year, season),
                                        {known_url, known_hash, known_name, known_quality});
  return found ? json_reply(*found) : Reply::error(found.error());
}

Reply catalog_torrent(const S& url, const Env*) {
  // The storing step is passed in as a function, so the catalog code can fetch a torrent without
  // knowing the cache folder. The lambda turns the torrent code's result into the catalog's own
  // types, with the error text kept.
  auto store = [](std::string_view bytes) -> hv::Result<hv::catalog::StoredFile> {
    auto s = hv::torrent::store_downloaded_torrent(cache_dir(), bytes);
    if (!s) return hv::Failure{s.error()};
    return hv::catalog::StoredFile{s->info_hash, s->name};
  };
  auto t = hv::catalog::catalog_torrent(url, store, hv::http::torrent_fetch_client());
  return t ? json_reply(*t) : Reply::error(t.error());
}

// The indexer's API key lives in the Secret Service; without one, as the
// subtitle key does, in a file only the user can read, in the config folder.
// The page asks for it when it searches and never stores it itself.
constexpr std::string_view kKeyService = "app.halvane.catalog";
// Reading, writing and removing must use the same service and account names, or a saved key would
// no longer be found.
constexpr std::string_view kKeyAccount = "indexer_api_key";
constexpr std::string_view kKeyFileName = "indexer.key";

std::optional<std::filesystem::path> indexer_key_file() {
  // Without a config folder there is no fallback file. The callers test for that: reading gives an
  // empty key, removing gives false, and saving reports the store's error.
  std::optional<std::filesystem::path> config = hv::app_dir::app_dir(hv::app_dir::Kind::config).path;
  if (!config) return std::nullopt;
  return *config / kKeyFileName;
}

std::string indexer_key_from_file() {
  auto file = indexer_key_file();
  std::string text;
  // read_file returns a value that tests true on failure. A missing folder and an unreadable file
  // both end as an empty key, which catalog_indexer_key takes as no key in the file.
  if (!file || hv::fs::read_file(*file, text, 4096)) return {};
  // Drops the newline that catalog_indexer_key_set puts at the end, so "abc\n" comes back as
  // "abc". It also forgives spaces around a key typed in by hand.
  return std::string(hv::text::trim_unicode(text));
}

// True when a file was there.
bool indexer_key_file_remove() {
  auto file = indexer_key_file();
  std::error_code ec;
  // The error_code form is used so that a failed removal doesn't throw. The optional is tested
  // first, because without a config folder there is no path to dereference.
  return file && std::filesystem::remove(*file, ec);
}

Reply catalog_indexer_key() {
  auto key = hv::secret_store::read(kKeyService, kKeyAccount);
  // The store wins over the file. The three tests go from outside in: the read worked, an entry
  // exists, and it isn't empty. Each one makes the next dereference valid.
  if (key && *key && !(*key)->empty()) return json_reply(**key);
  if (std::string kept = indexer_key_from_file(); !kept.empty()) return json_reply(kept);
  // The store's error is held back until the file has been tried, so a machine without a working
  // store still gets its key from the file. It is reported only when the file has none either.
  if (!key) return Reply::error(key.error());
  // Reached when the store could be read and neither place holds a key. An empty text is therefore
  // the answer for no key set, distinct from the error above.
  return json_reply(std::string());
}

// Null when the Secret Service keeps the key; the file's path when the file
// does (the page says where).
Reply catalog_indexer_key_set(const S& key) {
  // The limit of 256 bytes applies to the text as it came, before trimming, so surrounding spaces
  // count.
  if (auto err = kept_too_long("catalog_indexer_key_set", "key", key, kMaxKeptKey)) return Reply::error(*err);
  const std::string trimmed(hv::text::trim_unicode(key));
  // A key of nothing but white space counts as empty and means that the saved key is to be
  // forgotten.
  if (trimmed.empty()) {
    auto r = hv::secret_store::remove(kKeyService, kKeyAccount);
    // Runs before the result is judged, and not inside the condition below, where a successful
    // store removal would skip it and leave the key in the file.
    const bool had_file = indexer_key_file_remove();
    // An error is answered only if the store failed and no file was removed. With a broken store
    // and a key file that could be deleted, the user's key is gone and the answer is null.
    return r || had_file ? Reply::null() : Reply::error(r.error());
  }
  auto r = hv::secret_store::write(kKeyService, kKeyAccount, trimmed);
  if (r) {
    indexer_key_file_remove();  // no copy left in a file
    return Reply::null();
  }
  // From here on the store has refused the key. If there is no config folder either, the store's
  // error is the one to show, since nothing else was tried.
  auto file = indexer_key_file();
  if (!file) return Reply::error(r.error());
  std::error_code ec;
  // The error code is not examined, because a folder that couldn't be made shows up as a failure
  // of the write that follows.
  std::filesystem::create_directories(file->parent_path(), ec);
  // Mode 0600 gives reading and writing to the owner alone. If this fails too, the reply joins
  // both reasons: the store's error, then the file's path and its own error.
  if (auto err = hv::fs::write_file_atomic(*file, trimmed + "\n", 0600))
    return Reply::error(r.error() + "; " + file->string() + ": " + err.message());
  return json_reply(file->string());
}

// Subtitle service, web links, feeds and announcements.
Reply release_hash(const S& path) {
  auto h = hv::movie_hash::release_hash(path);
  return h ? json_reply(*h) : Reply::error(h.error());
}

// Read from the environment for each command and not kept, so the subtitle bodies share no
// settings object.
hv::subs::Settings subs_settings() { return hv::subs::Settings::from_environment(); }

Reply subs_account(bool refresh, const Env*) {
  // process_sessions is the state shared by account, login, download and logout. Searching and
  // deleting work from the settings alone.
  return json_reply(hv::subs::account(hv::subs::process_sessions(), subs_settings(), refresh));
}

Reply subs_delete_file(const S& path) {
  auto r = hv::subs::delete_downloaded(subs_settings(), path);
  return r ? Reply::null() : Reply::error(r.error());
}

// The file goes beside the video only where the player opened it.
Reply subs_download(I64 file_id, const std::optional<S>& video_path, const S& language, const Env*) {
  // The folder is checked, not the file, because the subtitle is to be placed beside the video. A
  // bare "film.mkv" has an empty parent, which is not absolute and so is refused. Without a video
  // path there is no folder to check.
  if (video_path && video_path->find("://") == std::string::npos &&
      !page_may_look(std::filesystem::path(*video_path).parent_path()))
    return Reply::error(std::string(kNotOpenedFolder));
  auto r = hv::subs::download(hv::subs::process_sessions(), subs_settings(), file_id, video_path, language);
  return r ? json_reply(*r) : Reply::error(r.error());
}

Reply subs_login(const S& username, const S& password, bool remember, const Env*) {
  // Both lengths are checked before the service is asked, so an overlong name or password causes
  // no login attempt.
  if (auto err = kept_too_long("subs_login", "username", username, kMaxKeptName)) return Reply::error(*err);
  if (auto err = kept_too_long("subs_login", "password", password, kMaxKeptSecret)) return Reply::error(*err);
  auto r = hv::subs::login(hv::subs::process_sessions(), subs_settings(), username, password, remember);
  return r ? json_reply(*r) : Reply::error(r.error());
}

// The panel without a key names the file the key goes in.
Reply subs_key_file() {
  auto f = hv::subs::key_file(subs_settings());
  // The path is turned into an optional text so that both cases have one type for json_reply: the
  // file's path, or an empty optional when no key file is known.
  return json_reply(f ? std::optional<std::string>(f->string()) : std::nullopt);
}

Reply subs_logout(const Env*) { return json_reply(hv::subs::logout(hv::subs::process_sessions(), subs_settings())); }

Reply subs_search(const std::optional<S>& path, const std::optional<S>& query, const S& languages,
                  const std::optional<I64>& season, const std::optional<I64>& episode, const Env*) {
  // Path and query are both optional and passed on as they came, so it is left to the search to
  // decide what to do when one or both are missing.
  auto r = hv::subs::search(subs_settings(), {path, query, languages, season, episode});
  return r ? json_reply(*r) : Reply::error(r.error());
}

Reply announce_cached(const Env*) { return json_reply(hv::announce::announce_cached(announce_folder(), announce_settings())); }
Reply announce_fetch(const Env*) { return json_reply(hv::announce::announce_fetch(announce_folder(), announce_settings())); }

Reply announce_media(const S& url, const std::optional<S>& sha256) {
  // The checksum is optional and goes to the announcement code with the address. The media is
  // answered as raw bytes and moved into the reply, not wrapped in JSON.
  auto bytes = hv::announce::announce_media(url, sha256, announce_settings());
  return bytes ? Reply::bytes(std::move(*bytes)) : Reply::error(bytes.error());
}

Reply feed_read(const S& url, const S& proxy) {
  auto feed = hv::feeds::feed_read(url, proxy);
  return feed ? json_reply(*feed) : Reply::error(feed.error());
}

Reply feed_torrent(const S& url, const S& proxy, const Env*) {
  // Gets the cache folder along with the address, as the torrent is fetched and handled in one
  // call. Compare catalog_torrent, which passes in its own storing step.
  auto got = hv::feeds::feed_torrent(url, proxy, cache_dir());
  return got ? json_reply(*got) : Reply::error(got.error());
}

Reply oembed_title(const S& url) {
  // No title is answered with null and no reason, so the page can't tell a failed lookup from a
  // link without a title and has to manage without one.
  auto title = hv::oembed::oembed_title(url);
  return title ? json_reply(*title) : Reply::null();
}

Reply ytdlp_install(const Env*) {
  auto data = hv::app_dir::app_dir(hv::app_dir::Kind::data).path;
  // The progress callback may fire several times before the reply. It sends a whole number as JSON
  // text, such as 42, where the cast preparation event sends a fraction.
  auto v = hv::ytdlp_manage::ytdlp_install(
      hv::ytdlp::managed_ytdlp_path(data), hv::ytdlp_manage::Source::from_environment(),
      [](std::uint64_t pct) { emit_event("halvane://ytdlp-progress", std::to_string(pct)); });
  return v ? json_reply(*v) : Reply::error(v.error());
}

Reply ytdlp_update(const Env*) {
  auto data = hv::app_dir::app_dir(hv::app_dir::Kind::data).path;
  // Works on the managed path, the one that ytdlp_install writes, and not on whichever copy
  // ytdlp_status found elsewhere.
  auto v = hv::ytdlp_manage::ytdlp_update(hv::ytdlp::managed_ytdlp_path(data));
  return v ? json_reply(*v) : Reply::error(v.error());
}

}  // namespace

void add_service_commands(std::vector<Entry>& t) {
  // Three services share the key "service" without a clash, because the lookup goes by type. The
  // key shows up in the parameter's description and in the error for a service that isn't
  // registered.
  const Managed<TorrentService> torrents{"service"};
  const Managed<CastService> cast{"service"};
  const Managed<DlnaService> dlna{"service"};
  // The texts in these entries are the JSON names that the page must send. They needn't match the
  // C++ parameter names: "infoHash" arrives as `hash`.
  const Arg<S> hash{"infoHash"};
  const Arg<U64> index{"index"};

  t.push_back(command("torrent_add", Async, torrent_add, Arg<S>{"source"}, Arg<SessionPrefs>{"prefs"}, AppHandle{}, torrents));
  t.push_back(command("torrent_buffered", Async, torrent_buffered, hash, index, torrents));
  t.push_back(command("torrent_clear_cache", Async, torrent_clear_cache, AppHandle{}, torrents));
  t.push_back(command("torrent_dir", Sync, torrent_dir, AppHandle{}));
  t.push_back(command("torrent_forget", Async, torrent_forget, Arg<S>{"path"}, AppHandle{}, torrents));
  t.push_back(command("torrent_forget_files", Async, torrent_forget_files, Arg<S>{"path"}, Arg<Texts>{"names"}, AppHandle{}, torrents));
  // The torrents entry stays although the body ignores it, since the body's signature has a place
  // for it.
  t.push_back(command("torrent_list", Async, torrent_list, AppHandle{}, torrents));
  t.push_back(command("torrent_local_path", Async, torrent_local_path, hash, index, AppHandle{}, torrents));
  t.push_back(command("torrent_port_status", Async, torrent_port_status, Arg<bool>{"on"}, torrents));
  t.push_back(command("torrent_prefetch", Async, torrent_prefetch, hash, index, torrents));
  t.push_back(command("torrent_release", Async, torrent_release, hash, torrents));
  t.push_back(command("torrent_relocate", Async, torrent_relocate, Arg<S>{"oldHash"}, Arg<S>{"newHash"}, AppHandle{}, torrents));
  // An Opt, so the page may leave the path out or send null. With Arg in its place the body could
  // no longer be told that there is no path.
  t.push_back(command("torrent_set_dir", Sync, torrent_set_dir, Opt<S>{"path"}, AppHandle{}));
  t.push_back(command("torrent_set_encryption", Async, torrent_set_encryption, Arg<EncryptionMode>{"mode"}, torrents));
  t.push_back(command("torrent_set_port_forward", Async, torrent_set_port_forward, Arg<bool>{"on"}, torrents));
  t.push_back(command("torrent_set_proxy", Async, torrent_set_proxy, Arg<S>{"url"}, torrents));
  t.push_back(command("torrent_proxy_secret", Async, torrent_proxy_secret, Arg<S>{"account"}));
  t.push_back(command("torrent_proxy_secret_set", Async, torrent_proxy_secret_set, Arg<S>{"account"}, Arg<S>{"secret"}));
  t.push_back(command("torrent_set_route", Async, torrent_set_route, Arg<Route>{"route"}, torrents));
  t.push_back(command("torrent_set_seeding", Async, torrent_set_seeding, Arg<bool>{"seeding"}, torrents));
  t.push_back(command("torrent_status", Async, torrent_status, hash, index, torrents));

  // Casting and media preparation. AirPlay has no counterpart on this
  // system: its commands read their arguments and find nothing.
  t.push_back(command("airplay_control", Async, airplay_refused, Arg<S>{"action"}, Opt<double>{"value"}, AppHandle{}));
  t.push_back(command("airplay_detect", Async, airplay_detect, Arg<bool>{"on"}, AppHandle{}));
  t.push_back(command("airplay_disconnect", Async, airplay_disconnect, AppHandle{}));
  t.push_back(command("airplay_hls_prepare", Async, airplay_hls_prepare, Arg<S>{"path"},
                      Arg<HlsPlan>{"plan"}, Arg<double>{"duration"}, AppHandle{}, cast));
  t.push_back(command("airplay_open", Async, airplay_refused, Arg<S>{"path"}, Arg<double>{"position"},
                      Arg<bool>{"hidden"}, Opt<Anchor>{"anchor"}, AppHandle{}));
  t.push_back(command("airplay_replace", Async, airplay_refused, Arg<S>{"path"}, Arg<double>{"position"},
                      Arg<bool>{"hidden"}, Opt<bool>{"fresh"}, AppHandle{}));
  t.push_back(command("airplay_routes", Async, airplay_routes, AppHandle{}));
  t.push_back(command("airplay_select", Async, airplay_refused, Arg<I64>{"audio"}, Arg<I64>{"sub"}, AppHandle{}));
  t.push_back(command("airplay_status", Async, airplay_status, AppHandle{}));
  t.push_back(command("cast_diagnose", Async, cast_diagnose, Arg<S>{"ip"},
                      Opt<std::uint16_t>{"castPort"}, Opt<S>{"dlnaLocation"}));
  // "transcodeAudio" is a required argument even though its value isn't used: a call without it
  // fails before the body runs.
  t.push_back(command("cast_hls_prepare", Async, cast_hls_prepare, Arg<S>{"path"},
                      Arg<I64>{"audioIndex"}, Arg<bool>{"transcodeAudio"}, Arg<I64>{"channels"}, Arg<bool>{"fmp4"},
                      Arg<double>{"duration"}, AppHandle{}, cast));
  t.push_back(command("cast_load", Async, cast_load, Arg<S>{"path"}, Arg<double>{"position"},
                      Opt<S>{"title"}, Arg<bool>{"hidden"}, Opt<S>{"hls"}, cast));
  t.push_back(command("cast_load_url", Async, cast_load_url, Arg<S>{"url"}, Arg<S>{"name"},
                      Arg<double>{"position"}, Opt<S>{"title"}, cast));
  t.push_back(command("cast_prepare", Async, cast_prepare, Arg<S>{"path"}, Arg<I64>{"audioIndex"},
                      Arg<bool>{"transcodeAudio"}, Arg<I64>{"channels"}, Arg<bool>{"hevcTag"},
                      Arg<double>{"duration"}, Arg<U64>{"capBytes"}, AppHandle{}, cast));
  t.push_back(command("cast_prepare_cached", Sync, cast_prepare_cached, Arg<S>{"path"},
                      Arg<I64>{"audioIndex"}, Arg<bool>{"transcodeAudio"}, AppHandle{}));
  t.push_back(command("cast_prepare_tracks", Async, cast_prepare_tracks, Arg<S>{"path"},
                      Arg<std::vector<TrackSource>>{"audio"}, Arg<std::vector<TrackSource>>{"subs"},
                      Arg<bool>{"hevcTag"}, Arg<double>{"duration"}, Arg<U64>{"capBytes"}, Arg<bool>{"probe"},
                      AppHandle{}, cast));
  // This body takes two services, so the second has a key of its own, "torrents". An error for a
  // missing service then shows which of the two it was.
  t.push_back(command("cast_serve_torrent", Async, cast_serve_torrent, Arg<S>{"infoHash"},
                      Arg<U64>{"index"}, Arg<S>{"name"}, Arg<S>{"deviceIp"}, Arg<bool>{"hidden"}, cast,
                      Managed<TorrentService>{"torrents"}));

  // DLNA renderer control.
  const Managed<CastService> cast_too{"castService"};
  // The DLNA entries that need the cast service as well use `cast_too`, whose key "castService"
  // keeps it apart from "service" in the error text. It is the same type as `cast` and so yields
  // the same object.
  t.push_back(command("dlna_connect", Sync, dlna_connect, Arg<DlnaDeviceInfo>{"device"}, dlna));
  t.push_back(command("dlna_control", Async, dlna_control, Arg<S>{"action"}, Opt<double>{"value"}, dlna));
  t.push_back(command("dlna_devices", Sync, dlna_devices, dlna));
  t.push_back(command("dlna_disconnect", Async, dlna_disconnect, dlna, cast_too));
  t.push_back(command("dlna_discover_start", Sync, dlna_discover_start, Opt<Texts>{"hints"}, dlna));
  t.push_back(command("dlna_discover_stop", Sync, dlna_discover_stop, dlna));
  t.push_back(command("dlna_load", Async, dlna_load, Arg<S>{"path"}, Arg<double>{"position"},
                      Opt<S>{"title"}, Arg<bool>{"hidden"}, Opt<S>{"subtitle"}, AppHandle{}, dlna, cast_too));
  t.push_back(command("dlna_load_url", Async, dlna_load_url, Arg<S>{"url"}, Arg<S>{"mime"},
                      Arg<U64>{"size"}, Arg<double>{"duration"}, Arg<double>{"position"}, Opt<S>{"title"},
                      Opt<S>{"subtitle"}, AppHandle{}, dlna, cast_too));
  t.push_back(command("dlna_status", Sync, dlna_status, dlna, cast_too));

  // Casting screens.
  t.push_back(command("cast_cache_size", Sync, cast_cache_size, AppHandle{}));
  t.push_back(command("cast_clear_cache", Sync, cast_clear_cache, AppHandle{}, cast));
  t.push_back(command("cast_connect", Sync, cast_connect, Arg<CastDeviceInfo>{"device"}, cast));
  t.push_back(command("cast_control", Sync, cast_control, Arg<S>{"action"}, Opt<double>{"value"}, cast));
  t.push_back(command("cast_devices", Sync, cast_devices, cast));
  t.push_back(command("cast_disconnect", Sync, cast_disconnect, cast));
  t.push_back(command("cast_forget_prepared", Sync, cast_forget_prepared, Arg<S>{"path"}, AppHandle{}));
  t.push_back(command("cast_prepare_cancel", Sync, cast_prepare_cancel, cast));
  t.push_back(command("cast_status", Sync, cast_status, cast));

  // Catalog and indexer search.
  t.push_back(command("catalog_config", Async, catalog_config, Arg<S>{"url"}));
  t.push_back(command("catalog_details", Async, catalog_details, Arg<S>{"proxy"}, Arg<S>{"kind"}, Arg<I64>{"id"},
                      Arg<S>{"locale"}));
  // Ten values are matched by position, most of them texts. When an argument is added, the entry
  // and the body's parameter list have to change at the same place.
  t.push_back(command("catalog_find_update", Async, catalog_find_update, Arg<S>{"base"}, Opt<S>{"key"},
                      Arg<S>{"title"}, Arg<S>{"originalTitle"}, Opt<I32>{"year"}, Opt<I32>{"season"},
                      Arg<S>{"knownUrl"}, Arg<S>{"knownHash"}, Arg<S>{"knownName"}, Arg<I64>{"knownQuality"}));
  t.push_back(command("catalog_indexer_key", Async, catalog_indexer_key));
  t.push_back(command("catalog_indexer_key_set", Async, catalog_indexer_key_set, Arg<S>{"key"}));
  t.push_back(command("catalog_ready", Async, catalog_ready, Arg<S>{"proxy"}));
  t.push_back(command("catalog_releases", Async, catalog_releases, Arg<S>{"base"}, Opt<S>{"key"}, Arg<S>{"title"},
                      Arg<S>{"originalTitle"}, Opt<I32>{"year"}, Opt<I32>{"season"}));
  t.push_back(command("catalog_search", Async, catalog_search, Arg<S>{"proxy"}, Arg<S>{"query"}, Arg<S>{"locale"}));
  t.push_back(command("catalog_torrent", Async, catalog_torrent, Arg<S>{"url"}, AppHandle{}));
  t.push_back(command("catalog_trending", Async, catalog_trending, Arg<S>{"proxy"}, Arg<S>{"locale"}));

  // Subtitle service.
  t.push_back(command("release_hash", Async, release_hash, Arg<S>{"path"}));
  t.push_back(command("subs_account", Async, subs_account, Arg<bool>{"refresh"}, AppHandle{}));
  t.push_back(command("subs_delete_file", Sync, subs_delete_file, Arg<S>{"path"}));
  // "videoPath" is optional, so a subtitle can be fetched without a local video. "language" is
  // required and has no default here.
  t.push_back(command("subs_download", Async, subs_download, Arg<I64>{"fileId"}, Opt<S>{"videoPath"},
                      Arg<S>{"language"}, AppHandle{}));
  t.push_back(command("subs_login", Async, subs_login, Arg<S>{"username"}, Arg<S>{"password"},
                      Arg<bool>{"rememberPassword"}, AppHandle{}));
  t.push_back(command("subs_key_file", Sync, subs_key_file));
  t.push_back(command("subs_logout", Async, subs_logout, AppHandle{}));
  t.push_back(command("subs_search", Async, subs_search, Opt<S>{"path"}, Opt<S>{"query"},
                      Arg<S>{"languages"}, Opt<I64>{"season"}, Opt<I64>{"episode"}, AppHandle{}));

  // Web links, feeds and announcements.
  t.push_back(command("announce_cached", Async, announce_cached, AppHandle{}));
  t.push_back(command("announce_fetch", Async, announce_fetch, AppHandle{}));
  t.push_back(command("announce_media", Async, announce_media, Arg<S>{"url"}, Opt<S>{"sha256"}));
  t.push_back(command("feed_read", Async, feed_read, Arg<S>{"url"}, Arg<S>{"proxy"}));
  t.push_back(command("feed_torrent", Async, feed_torrent, Arg<S>{"url"}, Arg<S>{"proxy"}, AppHandle{}));
  t.push_back(command("oembed_title", Async, oembed_title, Arg<S>{"url"}));
  // Async because the body stays busy until the download has ended; the progress events reach the
  // page in the meantime.
  t.push_back(command("ytdlp_install", Async, ytdlp_install, AppHandle{}));
  t.push_back(command("ytdlp_status", Async, ytdlp_status, AppHandle{}));
  t.push_back(command("ytdlp_update", Async, ytdlp_update, AppHandle{}));
}

}  // namespace hv::commands
