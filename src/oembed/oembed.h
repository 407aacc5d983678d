#pragma once
// The title of a video-site link, asked of the site's oEmbed endpoint. Only
// the hosts of the two sites whose pages the interface knows are asked.
#include <chrono>
#include <optional>
#include <string>

namespace hv::oembed {

struct Endpoints {
  std::string youtube = "https://www.youtube.com/oembed";
  std::string vimeo = "https://vimeo.com/api/oembed.json";
  std::chrono::milliseconds timeout{8000};
  // HV_OEMBED_YOUTUBE and HV_OEMBED_VIMEO when set and not empty.
  static Endpoints from_environment();
};

// The endpoint for the link's host (after "www." prefixes and case), or
// nothing for any other link.
std::optional<std::string> endpoint_for(const std::string& url, const Endpoints& endpoints);

// Blocking. Nothing whenever no title can be had; never fails.
std::optional<std::string> oembed_title(const std::string& url, const Endpoints& endpoints = Endpoints::from_environment());

}  // namespace hv::oembed
