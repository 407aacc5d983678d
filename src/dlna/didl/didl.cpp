/*
 * Builds the XML texts that describe a media item to a renderer, along with the time formats that
 * go with them. The metadata builder puts one video item together from its arguments, adds the
 * caption both as a second resource and as a Samsung element, and escapes the result again. The
 * functions share no state.
 */
#include "src/dlna/didl/didl.h"

#include <cmath>
#include <fmt/format.h>

#include "src/cast/xml/xml_escape.h"

namespace hv::dlna {
namespace {

using hv::cast::xml_escape_text;

// Quotes are replaced after the general escaping, since a raw quote would end the attribute; done
// before it, the ampersand of the new entity would be escaped again.
std::string attr(std::string_view v) {
  std::string e = xml_escape_text(v), out;
  out.reserve(e.size());
  for (char c : e) {
    if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

constexpr std::string_view kFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

}  // namespace

std::string didl_duration_text(double seconds) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // becomes 0.
  if (!(seconds > 0)) seconds = 0;
  // Whole milliseconds first, so 59.9996 s is "0:01:00.000", never "0:00:60.000".
  const double ms_d = std::round(seconds * 1000.0);
  // Converting a double beyond the 64-bit range is undefined, so values from 1.8e19 up, infinity
  // included, are capped first.
  const std::uint64_t ms = ms_d >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ms_d);
  // 3725.5 s is 3725500 ms, which splits into 1 h, 2 min, 5 s and 500 ms: "1:02:05.500".
  const std::uint64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  return fmt::format("{}:{:02}:{:02}.{:03}", h, m, s, f);
}

std::string seek_target_text(double seconds) {
  std::uint64_t s = 0;
  if (seconds > 0) s = seconds >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(seconds);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

std::string caption_type(std::string_view mime) {
  // "text/srt" gives "srt", "smi/caption" gives "smi", and a text without a slash is used whole.
  auto slash = mime.rfind('/');
  std::string_view t = slash == std::string_view::npos ? mime : mime.substr(slash + 1);
  if (t == "caption") return "smi";
  return std::string(t);
}

std::string build_didl_metadata(std::string_view url, std::string_view mime, std::string_view title,
                                std::uint64_t size, std::optional<double> duration,
                                const std::optional<Caption>& caption) {
  std::string d =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"";
  // The prefix has to be declared here because the caption element below uses it.
  if (caption) d += " xmlns:sec=\"http://www.sec.co.kr/\"";
  d += "><item id=\"0\" parentID=\"-1\" restricted=\"1\"><dc:title>";
  d += xml_escape_text(title);
  d += "</dc:title><upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"";
  d += attr(fmt::format("http-get:*:{}:{}", mime, kFeatures));
  d += "\" size=\"" + std::to_string(size) + "\"";
  if (duration) d += " duration=\"" + didl_duration_text(*duration) + "\"";
  d += ">" + xml_escape_text(url) + "</res>";
  if (caption) {
    d += "<res protocolInfo=\"" + attr(fmt::format("http-get:*:{}:*", caption->mime)) + "\">" +
         xml_escape_text(caption->url) + "</res>";
    d += "<sec:CaptionInfoEx sec:type=\"" + caption_type(caption->mime) + "\">" + xml_escape_text(caption->url) +
         "</sec:CaptionInfoEx>";
  }
  d += "</item></DIDL-Lite>";
  // Values inside are now escaped twice: the ampersand of a title "A & B" goes out as &amp;amp;.
  return xml_escape_text(d);
}

}  // namespace hv::dlna
