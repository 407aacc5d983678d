#include "engine/managed_torrent/api.h"

#include <charconv>

namespace hv::engine {

std::string TorrentIdOrHash::text() const {
  if (auto* id = std::get_if<std::size_t>(&value)) return std::to_string(*id);
  return id20_fmt_hex(std::get<Id20>(value));
}

TorrentIdOrHash torrent_id_or_hash_parse(std::string_view text) {
  if (text.size() == 40) {
    auto h = Id20::from_hex(text);
    if (!h) throw Error("invalid info hash: " + std::string(text));
    return {*h};
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::size_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw Error("invalid torrent id: " + std::string(text));
  return {id};
}

std::shared_ptr<ManagedTorrent> api_torrent_handle(const TorrentLookup& lookup, const TorrentIdOrHash& ref) {
  auto t = lookup ? lookup(ref) : nullptr;
  if (!t) throw ApiError(404, "torrent not found " + ref.text());
  return t;
}

TorrentStats api_torrent_stats(const TorrentLookup& lookup, const TorrentIdOrHash& ref) {
  return api_torrent_handle(lookup, ref)->stats();
}

std::pair<std::vector<std::uint8_t>, std::uint32_t> api_torrent_haves(const TorrentLookup& lookup,
                                                                     const TorrentIdOrHash& ref) {
  auto t = api_torrent_handle(lookup, ref);
  try {
    return t->with_chunk_tracker([](const ChunkTracker& c) {
      return std::make_pair(c.have_pieces().bytes(), c.lengths().total_pieces());
    });
  } catch (const ApiError&) {
    throw;
  } catch (const Error&) {
    throw ApiError(412, "torrent is not live");
  }
}

TorrentListEntry torrent_list_entry(const ManagedTorrent& t) {
  TorrentListEntry e;
  e.id = t.id();
  e.info_hash = id20_fmt_hex(t.info_hash());
  e.name = t.name();
  e.output_folder = t.shared()->output_folder.string();
  if (auto m = t.metadata()) e.total_pieces = m->lengths.total_pieces();
  return e;
}

}  // namespace hv::engine
