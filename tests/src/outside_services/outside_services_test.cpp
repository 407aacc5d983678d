// The test environment must keep every outside service on loopback: a test
// that forgets its own fake then fails to connect instead of reaching out.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/announce/announce.h"
#include "src/install_count/install_count.h"
#include "src/oembed/oembed.h"
#include "src/subs/client.h"
#include "src/update/check/updater.h"
#include "src/ytdlp/manage/ytdlp_manage.h"

TEST(OutsideServices, AllPointAtAClosedLoopbackPort) {
  const auto oembed = hv::oembed::Endpoints::from_environment();
  const std::vector<std::pair<const char*, std::string>> settings = {
      {"install counter", hv::install_count::Options::from_environment().endpoint},
      {"update endpoint", hv::updater::Settings::from_environment().endpoint},
      {"announcement feed", hv::announce::Settings::from_environment().feed_url},
      {"oEmbed youtube", oembed.youtube},
      {"oEmbed vimeo", oembed.vimeo},
      {"yt-dlp download", hv::ytdlp_manage::Source::from_environment().base},
      {"subtitle service", hv::subs::Settings::from_environment().base},
  };
  for (const auto& [what, url] : settings) EXPECT_EQ(url.rfind("http://127.0.0.1:9/", 0), 0u) << what << ": " << url;
}
