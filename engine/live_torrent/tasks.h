#pragma once
// The background tasks of a live torrent: the peer adders and connector,
// the per-peer tasks with their chunk requester, reconnect waits, the PEX
// sender, the upload scheduler and the speed estimator updater.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/live_torrent/live_torrent.h"

namespace hv::engine {

struct LiveTasks {
  using Live = std::shared_ptr<TorrentStateLive>;
  using Weak = std::weak_ptr<TorrentStateLive>;

  static boost::asio::awaitable<void> speed_estimator_updater(Weak weak);
  static boost::asio::awaitable<void> peer_adder(Live t, UnboundedReceiver<PeerAddr> queue);
  static boost::asio::awaitable<void> external_peer_adder(Weak weak, UnboundedReceiver<PeerAddr> peers);
  static boost::asio::awaitable<void> upload_scheduler(Live t);
  static boost::asio::awaitable<void> manage_peer(Live t, PeerAddr addr, SemaphorePermit permit);
  static boost::asio::awaitable<void> manage_incoming_peer(Live t, CheckedIncomingConnection c,
                                                           UnboundedReceiver<WriterRequest> rx,
                                                           std::shared_ptr<PeerCounters> counters,
                                                           std::shared_ptr<PeerConnState> conn,
                                                           SemaphorePermit permit);
  static boost::asio::awaitable<void> wait_for_peer(Live t, PeerAddr addr, Clock::duration wait);
  static boost::asio::awaitable<void> pex_sender(Live t, PeerAddr addr, UnboundedSender<WriterRequest> tx);
  // Null on success; never throws.
  static boost::asio::awaitable<ErrorPtr> chunk_requester(Live t, PeerAddr addr, std::shared_ptr<PeerConnState> conn);

 private:
  static boost::asio::awaitable<void> run_requester(Live t, PeerAddr addr, std::shared_ptr<PeerConnState> conn);
  static boost::asio::awaitable<void> wait_for_request_slot(Live t, PeerAddr addr, std::shared_ptr<PeerConnState> conn);
};

}  // namespace hv::engine
