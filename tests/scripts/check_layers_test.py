"""The layering check on small trees made for each rule."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

# A tree that keeps every rule; each case below adds files to it.
CLEAN = {
    "base/utf8/utf8.h": "#pragma once\n#include <string>\n",
    "base/json/json.cpp": '#include "base/json/json.h"\n#include "base/utf8/utf8.h"\n',
    "engine/session/session.h": '#pragma once\n#include "base/utf8/utf8.h"\n',
    "engine/peer_wire/peer_wire.h": '#pragma once\n#include "engine/session/session.h"\n',
    "src/torrent/service/add.cpp": (
        '#include "engine/session/session.h"\n#include "src/torrent/dirs/dirs.h"\n'
        "#include <libavutil/frame.h>\n"),
    # Sub-folders of one area may include each other.
    "src/torrent/dirs/dirs.cpp": '#include "src/torrent/service/add.h"\n',
    "src/platform/window/window.cpp": "#include <gtk/gtk.h>\n#include <mpv/client.h>\n",
    "src/app/main.cpp": '#include "src/app/run.h"\n#include "src/torrent/service/add.h"\n',
    "tests/src/a/a_test.cpp": '#include "src/app/run.h"\n#include <gtk/gtk.h>\n',
    "ui/src/main.tsx": "import { h } from 'preact';\nimport { a } from './a';\nimport './main.css';\n",
    "ui/src/a.ts": "// import { m } from './main';\nimport type { B } from './lib';\n",
    "ui/src/lib/index.ts": "export const b = 1; // from './a'\n",
    # The interface's folders, bottom first; a folder imports only those before it.
    "ui/layers.txt": "# bottom first\nground: lib\nfeatures: crop view\n",
    "ui/src/crop/crop.ts": "import { b } from '../lib';\n",
    "ui/src/view/View.tsx": "import { crop } from '../crop/crop';\nimport { b } from '../lib/index';\n",
    # Tests are neither modules nor checked.
    "ui/src/a.test.ts": "import { a } from './a';\nexport * from './a.test';\n",
}

# (name, files added to the clean tree, breaches expected as "path:line: text").
CASES = [
    ("base includes only base",
     {"base/fs/fs.cpp": '#include <vector>\n#include "engine/session/session.h"\n'},
     ['base/fs/fs.cpp:2: "engine/session/session.h": base/ may include only base/']),
    ("engine includes only engine and base",
     {"engine/dht/dht.cpp": '#include "base/fs/fs.h"\n\n#include "src/app/run.h"\n'},
     ['engine/dht/dht.cpp:3: "src/app/run.h": engine/ may include only base/, engine/']),
    ("src includes only the layers",
     {"src/feeds/feeds.cpp": '#include "ui/src/x.h"\n#include "feeds.h"\n'},
     ['src/feeds/feeds.cpp:1: "ui/src/x.h": src/ may include only base/, engine/, src/',
      'src/feeds/feeds.cpp:2: "feeds.h": src/ may include only base/, engine/, src/']),
    ("toolkit headers only in src/platform",
     {"src/records/listing.cc": "#include <string>\n#include <glib.h>\n",
      "src/player/view.cpp": "#include <mpv/render_gl.h>\n#include <epoxy/gl.h>\n",
      "engine/dht/dht.cpp": "#include <gio/gio.h>\n"},
     ["engine/dht/dht.cpp:1: <gio/gio.h> is a toolkit header; only src/platform/ may include it",
      "src/player/view.cpp:1: <mpv/render_gl.h> is a toolkit header; only src/platform/ may include it",
      "src/player/view.cpp:2: <epoxy/gl.h> is a toolkit header; only src/platform/ may include it",
      "src/records/listing.cc:2: <glib.h> is a toolkit header; only src/platform/ may include it"]),
    ("only public engine headers from src",
     {"src/torrent/service/status.cpp":
      '#include "engine/session/session.h"\n#include "engine/peer_wire/peer_wire.h"\n'},
     ['src/torrent/service/status.cpp:2: "engine/peer_wire/peer_wire.h" is not a public engine header']),
    ("no cycle between areas, reported once",
     {"src/feeds/feeds.h": '#pragma once\n#include "src/poster/poster.h"\n',
      "src/feeds/feeds.cpp": '#include "src/poster/poster.h"\n',
      "src/poster/poster.cpp": '#include <string>\n#include "src/torrent/dirs/dirs.h"\n',
      "src/torrent/dirs/names.cpp": '#include "src/feeds/feeds.h"\n'},
     ["src/feeds/feeds.cpp:1: cycle between areas src/feeds -> src/poster -> src/torrent -> src/feeds"
      " (src/feeds -> src/poster at src/feeds/feeds.cpp:1,"
      " src/poster -> src/torrent at src/poster/poster.cpp:2,"
      " src/torrent -> src/feeds at src/torrent/dirs/names.cpp:1)"]),
    ("src/app only from src/app",
     {"src/commands/params.h": '#pragma once\n\n#include "src/app/services.h"\n'},
     ['src/commands/params.h:3: "src/app/services.h": nothing outside src/app/ may include src/app/']),
    ("interface folders import only folders declared before them",
     {"ui/src/lib/store.ts": "export const s = 1;\n\nimport { View } from '../view/View';\n",
      "ui/src/crop/frame.tsx": "import type {\n  V,\n} from '../view/View';\n",
      "ui/src/crop/crop.test.ts": "import { View } from '../view/View';\n"},
     ["ui/src/crop/frame.tsx:1: crop/ (features) imports view/ (features), declared above it in"
      " ui/layers.txt: ui/src/view/View.tsx",
      "ui/src/lib/store.ts:3: lib/ (ground) imports view/ (features), declared above it in"
      " ui/layers.txt: ui/src/view/View.tsx"]),
    ("every interface folder is declared, the top is imported by none",
     {"ui/src/extra/x.ts": "import { b } from '../lib';\nimport { a } from '../a';\n",
      "ui/layers.txt": "ground: lib lib\nfeatures crop\nfeatures: crop view\n"},
     ["ui/layers.txt:1: lib is declared twice",
      'ui/layers.txt:2: expected "layer: folder ..."',
      "ui/src/extra/x.ts:1: ui/src/extra/ is not declared in ui/layers.txt",
      "ui/src/extra/x.ts:2: extra/ imports ui/src/a.ts, the page's top"]),
    ("no interface module assigns into another module's table of functions",
     {"ui/src/lib/hooks.ts": "export const hooks = { go: (): void => {}, n: 0 };\nhooks.go = () => {};\n",
      "ui/src/crop/wire.ts": (
          "import { hooks } from '../lib/hooks';\nimport { b as c } from '../lib';\n"
          "const done = (): void => {};\nhooks.go = (): void => {};\nhooks['go'] = done;\n"
          "Object.assign(hooks, { go: done });\nc.value = done;\nhooks.n = 2;\nhooks.go = c.run;\n"
          "// hooks.go = done;\nhooks.n = hooks.n + 1;\n")},
     ["ui/src/crop/wire.ts:4: assigns a function into hooks, another module's table; take it as a port instead",
      "ui/src/crop/wire.ts:5: assigns a function into hooks, another module's table; take it as a port instead",
      "ui/src/crop/wire.ts:9: assigns a function into hooks, another module's table; take it as a port instead",
      "ui/src/crop/wire.ts:6: fills hooks, another module's table, with Object.assign; take it as a port instead"]),
    ("no .catch drops its error without the reporter or a reason",
     {"ui/src/crop/read.ts": (
          "import { unexpected } from '../lib';\n"
          "p.catch(() => undefined);\n"
          "p.catch((_err: unknown) => null);\n"
          "p.catch(unexpected('reading'));\n"
          "p.catch((err) => show(err));\n"
          "// A stale read: the next tick reads again.\np.catch(() => null);\n"
          "p.then(\n  (v) => v,\n).catch(async function () {\n  return 0;\n});\n"
          "const s = '.catch(() => 1)';\n")},
     ["ui/src/crop/read.ts:2: a .catch drops its error: hand it to the reporter or say why in a comment",
      "ui/src/crop/read.ts:3: a .catch drops its error: hand it to the reporter or say why in a comment",
      "ui/src/crop/read.ts:10: a .catch drops its error: hand it to the reporter or say why in a comment"]),
    ("no import cycle among interface modules",
     {"ui/src/lib/index.ts": "export { b } from './b';\n",
      "ui/src/lib/b.tsx": "import {\n  a,\n  type A,\n} from '../a.js';\n"},
     ["ui/src/lib/b.tsx:1: lib/ imports ui/src/a.ts, the page's top",
      "ui/src/a.ts:2: import cycle ui/src/a.ts -> ui/src/lib/index.ts -> ui/src/lib/b.tsx -> ui/src/a.ts"
      " (ui/src/a.ts -> ui/src/lib/index.ts at ui/src/a.ts:2,"
      " ui/src/lib/index.ts -> ui/src/lib/b.tsx at ui/src/lib/index.ts:1,"
      " ui/src/lib/b.tsx -> ui/src/a.ts at ui/src/lib/b.tsx:1)"]),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), root],
                              capture_output=True, text=True, timeout=60)


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        result = run_check(CLEAN)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "layering ok: 8 C++ files, 5 interface modules\n")

    def test_each_rule_reports_its_breaches(self):
        for name, files, expected in CASES:
            with self.subTest(name):
                result = run_check({**CLEAN, **files})
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(result.stdout.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()
