#!/usr/bin/python3
# Our torrent-file and magnet reader against python3-libtorrent on inputs
# made here: torrents built with libtorrent's create_torrent (odd names,
# several files, pad files, trailing bytes, long names) and magnet links
# with odd parameters. Both read every input; verdicts and facts (name,
# paths, sizes, piece length, info hash, trackers, selected files) must
# agree except where DIFFERENCES says why not.
#   differential_test.py PATH_TO_META_FACTS
import json
import os
import subprocess
import sys
import tempfile
import unittest

import libtorrent as lt

FACTS = sys.argv[1] if len(sys.argv) > 1 else None

# Every case where the two readers are meant to differ, with the reason.
DIFFERENCES = {
    "trailing text": "libtorrent ignores anything after the top-level dictionary; we ignore only white space "
                     "and NUL bytes there, since other text means the file is not what it claims",
    "trailing dictionary": "as above: a second value after the first is not white space",
    "file under a file": "libtorrent renames the file to \"a.1\" to make room for the folder; we refuse the "
                         "torrent when it is added, with an error naming both files",
    "same name on disk": "libtorrent renames the second file to \"a_b.1\"; we refuse the torrent, since which "
                         "file gets which name is nowhere written",
    "control and bidi names": "libtorrent keeps DEL and drops bidirectional controls on disk; we make each of "
                              "them \"_\", so that no name reorders the text around it and no two names merge",
    "long names": "libtorrent cuts a long component to 240 bytes; we cut to 255 (the longest name a folder "
                  "entry holds) and add a digest of the whole name so that two long names stay apart",
    "repeated trackers": "libtorrent keeps a tracker given twice; we keep it once",
    "bad so entry": "libtorrent drops the whole selection at an entry it cannot read; we skip that entry only",
    "percent-encoded key": "we decode percent escapes in parameter names as in values; libtorrent does not and "
                           "finds no info hash",
    "two info hashes": "libtorrent takes the last xt; we take the first",
}


def make_torrent(files, piece=16384, flags=lt.create_torrent.v1_only):
    fs = lt.file_storage()
    for name, size in files:
        fs.add_file(name, size)
    t = lt.create_torrent(fs, piece, flags)
    for i in range(t.num_pieces()):
        t.set_hash(i, bytes([i % 255 + 1]) * 20)
    t.add_tracker("http://127.0.0.1:9/announce")
    return lt.bencode(t.generate())


def lt_torrent_facts(data):
    try:
        ti = lt.torrent_info(data)
    except RuntimeError as e:
        return {"ok": False, "error": str(e)}
    fs = ti.files()
    files = []
    for i in range(fs.num_files()):
        files.append({"path": fs.file_path(i), "size": fs.file_size(i),
                      "pad": bool(fs.file_flags(i) & lt.file_storage.flag_pad_file)})
    return {"ok": True, "name": ti.name(), "info_hash": str(ti.info_hashes().v1), "piece_length": ti.piece_length(),
            "total_size": ti.total_size(), "files": files}


def lt_magnet_facts(text):
    try:
        p = lt.parse_magnet_uri(text)
    except RuntimeError as e:
        return {"ok": False, "error": str(e)}
    picked = [i for i, prio in enumerate(p.file_priorities) if int(prio) > 0]
    return {"ok": True, "info_hash": str(p.info_hashes.v1), "name": p.name or None, "trackers": list(p.trackers),
            "peers": ["%s:%d" % a for a in p.peers], "select_only": picked or None}


def ours(kind, arg):
    out = subprocess.run([FACTS, kind, arg], check=True, capture_output=True, timeout=30).stdout
    return json.loads(out)


# Torrent cases: (name, files, piece length, create flags, bytes added at the end).
V1 = lt.create_torrent.v1_only
PADDED = lt.create_torrent.v1_only | lt.create_torrent.canonical_files
LONG = "L" * 300 + ".mkv"
LONG_UTF8 = "\u00e9" * 200 + ".srt"
TORRENTS = [
    ("single file", [("Film (2020).mkv", 100000)], 16384, V1, b""),
    ("several files", [("Show/S01/e1.mkv", 40000), ("Show/S01/e2.mkv", 50000), ("Show/e1.srt", 10),
                       ("Show/empty", 0)], 16384, V1, b""),
    ("pad files", [("P/a.bin", 20000), ("P/b.bin", 5), ("P/c.bin", 70000)], 32768, PADDED, b""),
    ("unicode names", [("U/caf\u00e9 \u65e5\u672c.mkv", 300), ("U/\u0440\u0443\u0441/x.srt", 20)], 16384, V1, b""),
    ("control and bidi names", [("C/a\nb.mkv", 10), ("C/esc\x1b.txt", 10), ("C/tab\tcr\r", 10), ("C/del\x7f", 10),
                                ("C/rtl\u202egnp.exe", 10), ("C/mark\u200f\u2066x\u2069", 10)], 16384, V1, b""),
    ("long names", [("N/" + LONG, 10), ("N/" + "L" * 299 + "M.mkv", 10), ("N/" + LONG_UTF8, 10)], 16384, V1, b""),
    ("trailing newline", [("T/a", 10), ("T/b", 10)], 16384, V1, b"\n"),
    ("trailing CRLF", [("T/a", 10), ("T/b", 10)], 16384, V1, b"\r\n"),
    ("trailing NUL", [("T/a", 10), ("T/b", 10)], 16384, V1, b"\0\0\0"),
    ("trailing blanks and NUL", [("T/a", 10), ("T/b", 10)], 16384, V1, b" \t\0\n"),
    ("trailing text", [("T/a", 10), ("T/b", 10)], 16384, V1, b"x"),
    ("trailing dictionary", [("T/a", 10), ("T/b", 10)], 16384, V1, b"\nd1:ai1ee"),
    ("file under a file", [("F/a", 10), ("F/a/b", 10)], 16384, V1, b""),
    ("same name on disk", [("D/a\nb", 10), ("D/a_b", 10)], 16384, V1, b""),
]

H = "C5D3466177778F415FD4695351E38D128FB51295"
MAGNETS = [
    ("plain", "magnet:?xt=urn:btih:" + H + "&dn=My+Movie%20(2020)&tr=udp%3A%2F%2Ft1%3A80&x.pe=10.0.0.1:6881"),
    ("base32 hash", "magnet:?xt=urn:btih:YXJUMYLXO6HUCX6UNFJVDY4NCKH3KEUV&dn=b"),
    ("keys in capitals", "magnet:?XT=urn:btih:" + H + "&dN=Up&TR=http://t3/&Tr=http://t4/"),
    ("selection", "magnet:?xt=urn:btih:" + H + "&so=0,2-4"),
    ("backward range", "magnet:?xt=urn:btih:" + H + "&so=7-4,1"),
    ("open range", "magnet:?xt=urn:btih:" + H + "&so=3-,2"),
    ("empty entries", "magnet:?xt=urn:btih:" + H + "&so=,,1"),
    ("bad so entry", "magnet:?xt=urn:btih:" + H + "&so=a,0"),
    ("two so", "magnet:?xt=urn:btih:" + H + "&so=0&so=2"),
    ("empty so", "magnet:?xt=urn:btih:" + H + "&so="),
    ("stray parameters", "magnet:?xt=urn:btih:" + H + "&flag&&foo=bar&dn=x"),
    ("repeated trackers", "magnet:?xt=urn:btih:" + H + "&tr=udp%3A%2F%2Ft1%3A80&tr=udp%3A%2F%2Ft1%3A80&tr.1=http://t2/a"),
    ("percent-encoded key", "magnet:?%78t=urn:btih:" + H),
    ("two info hashes", "magnet:?xt=urn:btih:" + H + "&xt=urn:btih:" + "0" * 40),
    ("bad hash", "magnet:?xt=urn:btih:zz"),
    ("no hash", "magnet:?dn=x"),
    ("hash prefix in capitals", "magnet:?xt=URN:BTIH:" + H),
    ("scheme in capitals", "MAGNET:?xt=urn:btih:" + H),
]


def clean(name):
    """True when a component has nothing either reader renames."""
    return all(0x20 <= ord(c) != 0x7F and not 0x80 <= ord(c) <= 0x9F and c not in "\u200e\u200f\u202a\u202b\u202c"
               "\u202d\u202e\u2066\u2067\u2068\u2069\u061c" for c in name) and all(
                   len(part.encode()) <= 240 for part in name.split("/"))


class Differential(unittest.TestCase):
    def test_torrent_files(self):
        with tempfile.TemporaryDirectory() as d:
            for name, files, piece, flags, tail in TORRENTS:
                with self.subTest(name):
                    data = make_torrent(files, piece, flags) + tail
                    path = os.path.join(d, "case.torrent")
                    with open(path, "wb") as f:
                        f.write(data)
                    mine, theirs = ours("torrent", path), lt_torrent_facts(data)
                    if name in ("trailing text", "trailing dictionary"):
                        self.assertTrue(theirs["ok"])
                        self.assertFalse(mine["ok"])
                        self.assertIn("trailing bytes at offset", mine["error"])
                        continue
                    if name == "file under a file":
                        self.assertEqual([f["path"] for f in theirs["files"]], ["F/a.1", "F/a/b"])
                        self.assertEqual(mine, {"ok": False, "error": "error decoding torrent: file \"a/b\" lies "
                                                "under \"a\", another file of the torrent"})
                        continue
                    if name == "same name on disk":
                        self.assertEqual([f["path"] for f in theirs["files"]], ["D/a_b", "D/a_b.1"])
                        self.assertFalse(mine["ok"])
                        self.assertIn("get the same name on disk", mine["error"])
                        continue
                    self.assertTrue(theirs["ok"], theirs)
                    self.assertTrue(mine["ok"], mine)
                    for key in ("name", "info_hash", "piece_length", "total_size"):
                        self.assertEqual(mine[key], theirs[key], key)
                    self.assertEqual(len(mine["files"]), len(theirs["files"]))
                    single = len(theirs["files"]) == 1 and mine["single_file"]
                    for m, t in zip(mine["files"], theirs["files"]):
                        self.assertEqual((m["size"], m["pad"]), (t["size"], t["pad"]), t["path"])
                        disk = m["disk"] if single else mine["name"] + "/" + m["disk"]
                        torrent_text = m["path"] if single else mine["name"] + "/" + m["path"]
                        if clean(torrent_text) or m["pad"]:
                            self.assertEqual(disk, t["path"])
                            self.assertEqual(m["shown"], m["path"])
                            continue
                        self.assertIn(name, DIFFERENCES)
                        # Both rename; ours keeps every name apart and in bounds.
                        for part in m["disk"].split("/"):
                            self.assertLessEqual(len(part.encode()), 255)
                            self.assertTrue(clean(part) or len(part.encode()) > 240, repr(part))
                        self.assertEqual(os.path.splitext(m["disk"])[1], os.path.splitext(m["path"])[1])
                        self.assertNotIn("\n", m["shown"])
                    disks = [m["disk"] for m in mine["files"] if not m["pad"]]
                    self.assertEqual(len(disks), len(set(disks)))
                    if name == "control and bidi names":
                        self.assertEqual([m["disk"] for m in mine["files"]],
                                         ["a_b.mkv", "esc_.txt", "tab_cr_", "del_", "rtl_gnp.exe", "mark__x_"])
                        self.assertEqual([t["path"] for t in theirs["files"]][:3],
                                         ["C/a_b.mkv", "C/esc_.txt", "C/tab_cr_"])

    def test_magnet_links(self):
        for name, text in MAGNETS:
            with self.subTest(name):
                mine, theirs = ours("magnet", text), lt_magnet_facts(text)
                if name == "percent-encoded key":
                    self.assertFalse(theirs["ok"])
                    self.assertEqual(mine["info_hash"], H.lower())
                    continue
                self.assertEqual(mine["ok"], theirs["ok"], (mine, theirs))
                if not mine["ok"]:
                    continue
                if name == "two info hashes":
                    self.assertEqual((mine["info_hash"], theirs["info_hash"]), (H.lower(), "0" * 40))
                    continue
                self.assertEqual(mine["info_hash"], theirs["info_hash"])
                self.assertEqual(mine["name"], theirs["name"])
                self.assertEqual(mine["peers"], theirs["peers"])
                if name == "repeated trackers":
                    self.assertEqual(mine["trackers"], list(dict.fromkeys(theirs["trackers"])))
                else:
                    self.assertEqual(mine["trackers"], theirs["trackers"])
                picked = sorted(mine["select_only"]) if mine["select_only"] else None
                if name == "bad so entry":
                    self.assertEqual((picked, theirs["select_only"]), ([0], None))
                else:
                    self.assertEqual(picked, theirs["select_only"])

    def test_every_difference_is_met(self):
        names = {c[0] for c in TORRENTS} | {c[0] for c in MAGNETS}
        self.assertEqual(set(DIFFERENCES) - names, set())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
