#!/usr/bin/python3
# Our feed reader against python3-feedparser on feeds written here: RSS 2.0,
# RSS 1.0, Atom and Torznab, with bare ampersands, entities, CDATA, nested
# titles, unquoted attributes and a cut-off end. Both read every feed; the
# item counts, titles and enclosure links must agree except where
# DIFFERENCES says why not.
#   differential_test.py PATH_TO_FEED_FACTS
import html
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import feedparser

FACTS = sys.argv[1] if len(sys.argv) > 1 else None

H = "0123456789abcdef0123456789abcdef01234567"

FEEDS = {
    "rss 2.0": """<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>Shows</title>
<item><title>Show S01E01 1080p</title>
  <enclosure url="http://t.example/1.torrent" type="application/x-bittorrent" length="1234"/></item>
<item><title>Tom & Jerry S01E01</title>
  <enclosure url="http://t.example/2.torrent?a=1&b=2" type="application/x-bittorrent"/></item>
<item><title><![CDATA[Show & Tell <2160p>]]></title>
  <enclosure url="http://t.example/3.torrent" type="application/x-bittorrent"/></item>
<item><title>Caf&#233; &amp; Bar &#x263A; &lt;x&gt; R&amp;D</title>
  <enclosure url="magnet:?xt=urn:btih:%s&amp;dn=c" type="application/x-bittorrent"/></item>
<item><title>  Spaced
   out   </title><enclosure url="http://t.example/5.torrent" type="application/x-bittorrent"/></item>
</channel></rss>""" % H,
    "rss 1.0": """<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
<channel rdf:about="http://t.example/"><title>R</title></channel>
<item rdf:about="http://t.example/1"><title>One & Two</title><link>https://t.example/1.torrent</link></item>
<item rdf:about="http://t.example/2"><title>Three &amp; Four</title><link>https://t.example/2.torrent</link></item>
</rdf:RDF>""",
    "atom": """<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title>A</title>
<entry><title>Entry &amp; more</title>
  <link rel="enclosure" type="application/x-bittorrent" href="http://t.example/e1.torrent"/>
  <source><title>Some other feed</title></source></entry>
<entry><title type="text">Second & last</title>
  <link rel="enclosure" type="application/x-bittorrent" href="http://t.example/e2.torrent?k=1&amp;p=2"/></entry>
</feed>""",
    "atom xhtml": """<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Feed</div></title>
<entry><title type="xhtml">
  <div xmlns="http://www.w3.org/1999/xhtml">Less: &lt; <em>Film</em> &amp; <span>Co <b>&#233;</b></span></div>
  </title><link rel="enclosure" type="application/x-bittorrent" href="http://t.example/x1.torrent"/></entry>
<entry><title type="xhtml"><xhtml:div xmlns:xhtml="http://www.w3.org/1999/xhtml">Prefixed <xhtml:i>one</xhtml:i><xhtml:br/>
  line</xhtml:div></title><link rel="enclosure" type="application/x-bittorrent" href="http://t.example/x2.torrent"/></entry>
<entry><title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><link href="http://t.example/in-title"/>Link in title</div></title>
  <link rel="enclosure" type="application/x-bittorrent" href="http://t.example/x3.torrent"/></entry>
</feed>""",
    "torznab": """<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel><title>Indexer</title>
<item><title>Film.2020.1080p & Extras</title>
  <enclosure url="http://127.0.0.1:9117/dl/x/?jackett_apikey=k&amp;path=abc&amp;file=Film" length="5000"
    type="application/x-bittorrent"/>
  <torznab:attr name="seeders" value="12"/><torznab:attr name="infohash" value="%s"/></item>
<item><title>Other</title>
  <enclosure url="http://127.0.0.1:9117/dl/y/?file=Other" length="10" type="application/x-bittorrent"/></item>
</channel></rss>""" % H,
    "nested titles": """<rss xmlns:media="http://search.yahoo.com/mrss/"><channel>
<item><title>Real title</title><enclosure url="http://t.example/n.torrent" type="application/x-bittorrent"/>
  <media:content url="http://t.example/p.jpg"><media:title>poster.jpg</media:title></media:content></item>
<item><title>Next</title></item>
</channel></rss>""",
    "unquoted attributes": """<rss><channel>
<item><title>U</title><enclosure url=http://t.example/u.torrent type="application/x-bittorrent"/></item>
<item><title>V</title><enclosure url="http://t.example/v.torrent" type="application/x-bittorrent"/></item>
</channel></rss>""",
    "cut-off end": """<rss><channel>
<item><title>A</title><enclosure url="http://t.example/a.torrent" type="application/x-bittorrent"/></item>
<item><title>B</title><enclosure url="http://t.example/b.torrent" type="application/x-bittorrent"/>""",
    "html entity": """<rss><channel>
<item><title>No&nbsp;break</title></item>
</channel></rss>""",
}

# Every case where the two readers are meant to differ, with the reason.
DIFFERENCES = {
    "unquoted attributes": "an attribute value without quotes is malformed XML and is skipped, as the feed part "
                           "says, so the enclosure has no url; feedparser reads it the way HTML would",
    "cut-off end": "an item whose end tag never comes is dropped (the feed part keeps only finished items); "
                   "feedparser keeps what it read of it",
    "html entity": "an unknown named entity adds nothing (XML knows five); feedparser knows the HTML ones and "
                   "reads &nbsp; as U+00A0",
}


def collapse(text):
    return re.sub(r"\s+", " ", text or "").strip()


def their_link(entry):
    for e in entry.get("enclosures", []):
        if "bittorrent" in (e.get("type") or ""):
            return e.get("href")
    link = entry.get("link")
    return link if link and link.split("?")[0].endswith(".torrent") else None


def their_title(entry):
    # feedparser keeps an xhtml title's markup; a feed list shows its text.
    title = entry.get("title")
    if (entry.get("title_detail") or {}).get("type") == "application/xhtml+xml":
        title = html.unescape(re.sub(r"<[^>]*>", "", title or ""))
    return collapse(title)


def theirs(text):
    f = feedparser.parse(text)
    return [{"title": their_title(e), "link": their_link(e)} for e in f.entries]


def ours(path):
    out = json.loads(subprocess.run([FACTS, path], check=True, capture_output=True, timeout=30).stdout)
    assert out["ok"], out
    return [{"title": i["title"], "link": i["torrent_url"] or i["magnet"]} for i in out["items"]]


class Differential(unittest.TestCase):
    def test_feeds(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text in FEEDS.items():
                with self.subTest(name):
                    path = os.path.join(d, "feed.xml")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    mine, other = ours(path), theirs(text)
                    if name == "unquoted attributes":
                        self.assertEqual(other[0], {"title": "U", "link": "http://t.example/u.torrent"})
                        self.assertEqual(mine[0], {"title": "U", "link": None})
                        self.assertEqual(mine[1:], other[1:])
                    elif name == "cut-off end":
                        self.assertEqual(other[-1]["title"], "B")
                        self.assertEqual(mine, other[:-1])
                    elif name == "html entity":
                        # U+00A0 is white space, which both collapse to one blank.
                        self.assertEqual([i["title"] for i in other], ["No break"])
                        self.assertEqual([i["title"] for i in mine], ["Nobreak"])
                    else:
                        self.assertNotIn(name, DIFFERENCES)
                        self.assertEqual(mine, other)
                        self.assertGreaterEqual(len(mine), 2)

    def test_every_difference_is_met(self):
        self.assertEqual(set(DIFFERENCES) - set(FEEDS), set())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
