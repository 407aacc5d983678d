#pragma once
// How a table entry is declared: its parameters in order, each of one of the
// six kinds, and a body that takes their values. Included by the table's
// sources only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/host/services.h"
#include "src/commands/dispatch.h"
#include "base/json/args.h"
#include "src/records/playback.h"
#include "src/records/torrent.h"
#include "src/records/cast.h"

namespace hv::commands {

using hv::json::Failure;
using hv::json::Result;

struct Invocation {
  std::string_view command;
  const hv::json::Payload& payload;
  const Env& env;
  std::string_view args;  // the arguments' JSON text; empty for a bytes payload
};

// The six kinds of parameter.
template <class T>
struct Arg {  // required JSON argument
  std::string_view key;
};
template <class T>
struct Opt {  // optional JSON argument: missing or null is absent
  std::string_view key;
};
struct AppHandle {};
struct CallingWindow {};
struct WebviewWindow {};
template <class T>
struct Managed {
  std::string_view key;
};
// The call's arguments as they came, for a platform plugin that reads them
// itself.
struct CallArgs {};

// The argument type of each C++ type, as the table lists it.
template <class T>
struct TypeOf;
template <> struct TypeOf<std::string> { static constexpr ArgType v = ArgType::Text; };
template <> struct TypeOf<bool> { static constexpr ArgType v = ArgType::Bool; };
template <> struct TypeOf<double> { static constexpr ArgType v = ArgType::Number; };
template <> struct TypeOf<std::uint64_t> { static constexpr ArgType v = ArgType::U64; };
template <> struct TypeOf<std::int64_t> { static constexpr ArgType v = ArgType::I64; };
template <> struct TypeOf<std::int32_t> { static constexpr ArgType v = ArgType::I32; };
template <> struct TypeOf<std::uint32_t> { static constexpr ArgType v = ArgType::U32; };
template <> struct TypeOf<std::uint16_t> { static constexpr ArgType v = ArgType::U16; };
template <> struct TypeOf<std::vector<std::string>> { static constexpr ArgType v = ArgType::TextList; };
template <> struct TypeOf<std::vector<double>> { static constexpr ArgType v = ArgType::NumberList; };
template <> struct TypeOf<hv::records::EncryptionMode> { static constexpr ArgType v = ArgType::Encryption; };
template <> struct TypeOf<nlohmann::json> { static constexpr ArgType v = ArgType::Any; };
template <> struct TypeOf<std::vector<nlohmann::json>> { static constexpr ArgType v = ArgType::AnyList; };

template <class T>
struct RecordName {
  static constexpr std::string_view v = {};
};
#define HV_COMMAND_RECORD(Type, Name)                                  \
  template <> struct TypeOf<Type> { static constexpr ArgType v = ArgType::Record; };   \
  template <> struct TypeOf<std::vector<Type>> { static constexpr ArgType v = ArgType::RecordList; }; \
  template <> struct RecordName<Type> { static constexpr std::string_view v = Name; }; \
  template <> struct RecordName<std::vector<Type>> { static constexpr std::string_view v = Name; };
HV_COMMAND_RECORD(hv::records::CastDeviceInfo, "CastDeviceInfo")
HV_COMMAND_RECORD(hv::records::DlnaDeviceInfo, "DlnaDeviceInfo")
HV_COMMAND_RECORD(hv::records::HlsPlan, "HlsPlan")
HV_COMMAND_RECORD(hv::records::NowPlaying, "NowPlaying")
HV_COMMAND_RECORD(hv::records::Route, "Route")
HV_COMMAND_RECORD(hv::records::SessionPrefs, "SessionPrefs")
HV_COMMAND_RECORD(hv::records::TrackSource, "TrackSource")
HV_COMMAND_RECORD(hv::records::Anchor, "Anchor")
HV_COMMAND_RECORD(hv::records::WindowSize, "WindowSize")
HV_COMMAND_RECORD(hv::records::WindowPosition, "WindowPosition")
HV_COMMAND_RECORD(hv::records::TaskbarProgress, "TaskbarProgress")
#undef HV_COMMAND_RECORD

template <class T>
ParamSpec describe(const Arg<T>& a) {
  return {ParamKind::Json, a.key, TypeOf<T>::v, false, RecordName<T>::v};
}
template <class T>
ParamSpec describe(const Opt<T>& a) {
  return {ParamKind::Json, a.key, TypeOf<T>::v, true, RecordName<T>::v};
}
inline ParamSpec describe(AppHandle) { return {ParamKind::App, "app", ArgType::Text, false, {}}; }
inline ParamSpec describe(CallingWindow) { return {ParamKind::Window, "window", ArgType::Text, false, {}}; }
inline ParamSpec describe(WebviewWindow) { return {ParamKind::WebviewWindow, "window", ArgType::Text, false, {}}; }
template <class T>
ParamSpec describe(const Managed<T>& m) {
  return {ParamKind::Managed, m.key, ArgType::Text, false, {}};
}
inline ParamSpec describe(CallArgs) { return {ParamKind::Args, "args", ArgType::Text, false, {}}; }

std::string not_managed_text(std::string_view key, std::string_view command);
inline constexpr std::string_view kNotWebviewWindow = "current webview is not a WebviewWindow";

// Caps on what one argument may hold: a page cannot make a command allocate
// or walk without bound.
inline constexpr std::size_t kMaxArgText = 4u << 20;
inline constexpr std::size_t kMaxArgList = 65536;

inline std::optional<std::string> over_cap(const std::string& v) {
  if (v.size() > kMaxArgText) return "text longer than " + std::to_string(kMaxArgText) + " bytes";
  return std::nullopt;
}
template <class T>
std::optional<std::string> over_cap(const std::vector<T>& v) {
  if (v.size() > kMaxArgList) return "list longer than " + std::to_string(kMaxArgList) + " items";
  if constexpr (std::is_same_v<T, std::string>)
    for (const std::string& s : v)
      if (auto why = over_cap(s)) return why;
  return std::nullopt;
}
template <class T>
std::optional<std::string> over_cap(const T&) {
  return std::nullopt;
}

// What a command keeps (a file, the secret store, a record) is capped to
// what it holds, far below the cap on any argument: the failure text when
// `text` is longer than `max` bytes.
inline std::optional<std::string> kept_too_long(std::string_view command, std::string_view key,
                                                const std::string& text, std::size_t max) {
  if (text.size() <= max) return std::nullopt;
  return hv::json::invalid_args(key, command, "text longer than " + std::to_string(max) + " bytes");
}
inline constexpr std::size_t kMaxKeptKey = 256;       // an API key
inline constexpr std::size_t kMaxKeptName = 512;      // a user name, an account
inline constexpr std::size_t kMaxKeptSecret = 1024;   // a password
inline constexpr std::size_t kMaxKeptLink = 4096;     // a link
inline constexpr std::size_t kMaxKeptPath = 4096;     // a path (PATH_MAX)
inline constexpr std::size_t kMaxKeptConfValue = 4096;  // one mpv.conf value

template <class T>
Result<T> obtain(const Arg<T>& a, const Invocation& in) {
  Result<T> r = hv::json::arg<T>(in.payload, in.command, a.key);
  if (r)
    if (auto why = over_cap(*r)) return Failure{hv::json::invalid_args(a.key, in.command, *why)};
  return r;
}
template <class T>
Result<std::optional<T>> obtain(const Opt<T>& a, const Invocation& in) {
  Result<std::optional<T>> r = hv::json::arg_optional<T>(in.payload, in.command, a.key);
  if (r && *r)
    if (auto why = over_cap(**r)) return Failure{hv::json::invalid_args(a.key, in.command, *why)};
  return r;
}
inline Result<const Env*> obtain(AppHandle, const Invocation& in) { return &in.env; }
inline Result<std::string_view> obtain(CallingWindow, const Invocation& in) {
  return std::string_view(in.env.window);
}
inline Result<std::string_view> obtain(WebviewWindow, const Invocation& in) {
  if (!in.env.single_webview) return Failure{std::string(kNotWebviewWindow)};
  return std::string_view(in.env.window);
}
inline Result<std::string_view> obtain(CallArgs, const Invocation& in) { return in.args; }
template <class T>
Result<T*> obtain(const Managed<T>& m, const Invocation& in) {
  T* object = in.env.services ? in.env.services->get<T>() : nullptr;
  if (object == nullptr) return Failure{not_managed_text(m.key, in.command)};
  return object;
}

// Obtains the parameters in order; the first failure is the answer.
template <class Body, class Got>
Reply obtain_all(const Invocation&, const Body& body, Got&& got) {
  return std::apply(body, std::forward<Got>(got));
}
template <class Body, class Got, class P, class... Rest>
Reply obtain_all(const Invocation& in, const Body& body, Got&& got, const P& p, const Rest&... rest) {
  auto r = obtain(p, in);
  if (!r) return Reply::error(r.error());
  return obtain_all(in, body, std::tuple_cat(std::forward<Got>(got), std::make_tuple(std::move(*r))),
                    rest...);
}

struct Entry {
  CommandInfo info;
  std::function<Reply(const Invocation&)> run;
};

template <class Body, class... P>
Entry command(std::string_view name, Mode mode, Body body, P... params) {
  return Entry{CommandInfo{name, mode, {describe(params)...}},
               [body = std::move(body), params...](const Invocation& in) {
                 return obtain_all(in, body, std::tuple<>(), params...);
               }};
}

// Answers of bodies.
template <class T>
Reply json_reply(const T& value) {
  Result<std::string> text = hv::json::to_json(value);
  if (!text) return Reply::error(hv::json::json_error_text(text.error()));
  return Reply::json(std::move(*text));
}

// The table's parts, one per source file.
void add_host_commands(std::vector<Entry>& out);
void add_media_commands(std::vector<Entry>& out);
void add_service_commands(std::vector<Entry>& out);
void add_window_commands(std::vector<Entry>& out);

}  // namespace hv::commands
