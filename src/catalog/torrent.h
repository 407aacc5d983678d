#pragma once
// A release's .torrent link resolved to what the torrent service opens: a
// magnet link some redirect led to, or the downloaded file kept in the meta
// store. Redirects are followed here, so a redirect to a magnet is caught.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/result/result.h"
#include "src/records/catalog.h"

namespace hv::catalog {

inline constexpr std::size_t kTorrentFileCap = 32u << 20;
inline constexpr int kTorrentRequests = 5;

struct StoredFile {
  std::string info_hash;
  std::optional<std::string> name;
};
// Keeps the bytes ("not_torrent" when they are none).
using TorrentStore = std::function<hv::Result<StoredFile>(std::string_view bytes)>;

hv::Result<hv::records::CatalogTorrent> catalog_torrent(std::string_view url, const TorrentStore& store,
                                                        const hv::http::Client& client);

}  // namespace hv::catalog
