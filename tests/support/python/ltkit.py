# Shared parts of the python3-libtorrent peers the engine tests run: a
# loopback session with every discovery feature off, torrents made from
# fresh random data, seeding, and files the tests poll for.
import os
import time

import libtorrent as lt


def session(**settings):
    """A session on 127.0.0.1 with DHT, local discovery, UPnP and NAT-PMP off."""
    base = {
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
    }
    base.update(settings)
    return lt.session(base)


def limit_upload(s, rate):
    """Caps the session's upload at `rate` bytes per second, loopback peers too."""
    s.apply_settings({"upload_rate_limit": rate})
    global_class_for_all(s)


def global_class_for_all(s):
    """Puts every peer in the global class: peers on loopback are otherwise
    exempt from rate limits and upload slots."""
    f = lt.ip_filter()
    f.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
    f.add_rule("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1 << lt.session.global_peer_class_id)
    s.set_peer_class_filter(f)


def encryption(mode):
    """Session settings that make stream encryption required ("forced"),
    refused ("disabled") or either (anything else), both ways."""
    if mode == "forced":
        policy, level = lt.enc_policy.pe_forced, lt.enc_level.pe_rc4
    elif mode == "disabled":
        policy, level = lt.enc_policy.pe_disabled, lt.enc_level.pe_both
    else:
        policy, level = lt.enc_policy.pe_enabled, lt.enc_level.pe_both
    return {"out_enc_policy": int(policy), "in_enc_policy": int(policy), "allowed_enc_level": int(level)}


def write_random(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def make_torrent(content, piece_len, torrent_path, trackers=()):
    """Writes a v1 torrent of `content` (a file or folder) to torrent_path."""
    fs = lt.file_storage()
    lt.add_files(fs, content)
    ct = lt.create_torrent(fs, piece_len, flags=lt.create_torrent.v1_only)
    for t in trackers:
        ct.add_tracker(t, 0)
    lt.set_piece_hashes(ct, os.path.dirname(content))
    with open(torrent_path, "wb") as f:
        f.write(lt.bencode(ct.generate()))


def add(s, torrent_path, save_path, seed=False):
    """Adds the torrent, started and not auto-managed."""
    p = lt.add_torrent_params()
    p.ti = lt.torrent_info(torrent_path)
    p.save_path = save_path
    if seed:
        p.flags |= lt.torrent_flags.seed_mode
    p.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    h = s.add_torrent(p)
    h.resume()
    return h


def seed(s, torrent_path, save_path):
    """Seeds the torrent; returns once the session listens and seeds."""
    h = add(s, torrent_path, save_path, seed=True)
    while s.listen_port() == 0 or h.status().state != lt.torrent_status.seeding:
        time.sleep(0.05)
    return h


def write_file(folder, name, text):
    """Writes folder/name through a temporary file, so a reader never sees half."""
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(folder, name))


def announce_port(s, folder):
    write_file(folder, "port.txt", "%d\n" % s.listen_port())
