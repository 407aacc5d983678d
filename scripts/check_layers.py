#!/usr/bin/env python3
"""Checks that the layers and areas of the tree include each other only as
allowed, that the interface's folders import only the folders declared below
them (ui/layers.txt), and that neither the C++ areas nor the interface's
modules form cycles; and that no interface module assigns into another
module's table of functions (what a module needs from above it takes as a
typed port when it starts), and that no `.catch` drops its error without
a reason: its handler uses the error, is the reporter's, or says why.

Usage: check_layers.py [repo-root]   (default: the folder above scripts/)
Prints each breach as "path:line: message" and exits 1 if there is any.
"""

import re
import sys
from collections import defaultdict
from pathlib import Path

# What each layer may include with #include "...".
LAYER_INCLUDES = {
    "base": {"base"},
    "engine": {"engine", "base"},
    "src": {"base", "engine", "src"},
}

# The only engine headers the application may include: sessions, managed
# torrents and their file streams, metadata, errors, storage, connection
# options, the engine's way to run work on its threads, and UPnP discovery.
ENGINE_PUBLIC = {
    "engine/session/session.h",
    "engine/session/ops.h",
    "engine/session/add.h",
    "engine/managed_torrent/managed_torrent.h",
    "engine/managed_torrent/file_stream.h",
    "engine/managed_torrent/api.h",
    "engine/meta/metainfo.h",
    "engine/meta/magnet.h",
    "engine/meta/id20.h",
    "engine/errors/error.h",
    "engine/storage/filesystem.h",
    "engine/stream_connect/stream_connect.h",
    "engine/async/spawn.h",
    "engine/upnp/upnp.h",
}

# Toolkit and player headers (#include <...>) only src/platform/ may use:
# GTK and GDK, GLib/GIO, WebKit, X11, epoxy and libmpv. Other system headers,
# FFmpeg's among them, are free.
TOOLKIT_PREFIXES = ("gtk/", "gdk/", "glib", "gio/", "webkit/", "X11/", "epoxy/", "mpv/")
TOOLKIT_HOME = "src/platform/"

# Only the application's own folder may include it.
PRIVATE_AREAS = ("src/app/",)

CPP_SUFFIXES = {".h", ".cpp", ".cc", ".c"}
UI_ROOT = "ui/src"
UI_SUFFIXES = (".ts", ".tsx")
UI_RESOLVE = ("", ".ts", ".tsx", "/index.ts", "/index.tsx")
UI_TEST = re.compile(r"\.test\.tsx?$")
# The declared order of ui/src's folders, bottom first ("layer: folder ...").
UI_LAYERS = "ui/layers.txt"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Strings are kept, so that "//" inside one does not start a comment.
TS_NOISE = re.compile(
    r"""'(?:\\.|[^'\\\n])*'|"(?:\\.|[^"\\\n])*"|`(?:\\.|[^`\\])*`|//[^\n]*|/\*.*?\*/""",
    re.S)
TS_IMPORT = re.compile(
    r"""(?<![\w$.])(?:(?:import|export)\b[\w$\s{},*]*?\bfrom|import)\s*(['"])([^'"\n]+)\1""")


# The names an import binds: default, namespace and named (with "as").
TS_BINDINGS = re.compile(
    r"""(?<![\w$.])import\s+(?!type\b)([\w$\s{},*]*?)\s*from\s*['"][^'"\n]+['"]""")
# One member of an imported name set: `name.member = ...` or `name[key] = ...`
# (a signal's `.value` is data, not a table entry).
TS_MEMBER_SET = re.compile(
    r"""(?<![\w$.])([\w$]+)\s*(?:\.\s*(?!value\b)[\w$]+|\[[^\]\n]*\])\s*=(?![=>])\s*""")
TS_OBJECT_ASSIGN = re.compile(r"""(?<![\w$.])Object\s*\.\s*assign\s*\(\s*([\w$]+)\b""")
# A function written in place: an arrow, `function`, `async`.
TS_FUNCTION = re.compile(r"""(?:async\b|function\b|\([^()]*(?:\([^()]*\)[^()]*)*\)\s*(?::[^=;\n]+)?=>|[\w$]+\s*=>)""")
TS_NAME_PATH = re.compile(r"""([\w$]+)(?:\s*\.\s*[\w$]+)*\s*(?:[;,)\n}]|$)""")

TS_CATCH = re.compile(r"""\.\s*catch\s*\(""")
# A handler written in place and its one parameter, if any.
TS_HANDLER = re.compile(
    r"""\s*(?:async\s*)?(?:\(\s*([\w$]*)\s*(?::[^)]*)?\)|([\w$]+))\s*=>|\s*(?:async\s+)?function\b[^(]*\(\s*([\w$]*)""")


class Report:
    def __init__(self):
        self.breaches = []

    def add(self, where, message):
        self.breaches.append(f"{where}: {message}")


def area_of(path):
    """The area of a file: the layer and its first folder ("src/torrent"),
    so the sub-folders of a group such as src/torrent/* are one area."""
    return "/".join(path.split("/")[:-1][:2])


def cpp_files(root):
    return [p for layer in LAYER_INCLUDES for p in sorted((root / layer).rglob("*"))
            if p.suffix in CPP_SUFFIXES and p.is_file()]


def cpp_includes(root, files):
    """Yields (file, line, quoted, target) for every include of the layers."""
    for path in files:
        rel = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if m:
                yield rel, number, m.group(1) == '"', m.group(2)


def check_cpp(root, report):
    edges = {}  # (from area, to area) -> first include on that edge
    files = cpp_files(root)
    for rel, line, quoted, target in cpp_includes(root, files):
        where = f"{rel}:{line}"
        layer = rel.split("/")[0]
        if not quoted:
            if target.startswith(TOOLKIT_PREFIXES) and not rel.startswith(TOOLKIT_HOME):
                report.add(where, f"<{target}> is a toolkit header; only {TOOLKIT_HOME} may include it")
            continue
        top = target.split("/")[0]
        if top not in LAYER_INCLUDES[layer] or "/" not in target:
            allowed = ", ".join(f"{t}/" for t in sorted(LAYER_INCLUDES[layer]))
            report.add(where, f'"{target}": {layer}/ may include only {allowed}')
            continue
        if layer == "src" and top == "engine" and target not in ENGINE_PUBLIC:
            report.add(where, f'"{target}" is not a public engine header')
        for private in PRIVATE_AREAS:
            if target.startswith(private) and not rel.startswith(private):
                report.add(where, f'"{target}": nothing outside {private} may include {private}')
        edge = (area_of(rel), area_of(target))
        if edge[0] != edge[1]:
            edges.setdefault(edge, where)
    for cycle in cycles(edges):
        report_cycle(report, "cycle between areas", cycle, edges)
    return len(files)


def ui_resolve(root, importer, spec):
    if not spec.startswith("."):
        return None
    base = (root / importer).parent / spec
    if base.suffix == ".js":
        base = base.with_suffix("")
    for ending in UI_RESOLVE:
        candidate = Path(str(base) + ending)
        if candidate.suffix in UI_SUFFIXES and candidate.is_file():
            return candidate.resolve().relative_to(root.resolve()).as_posix()
    return None


def read_ui_layers(root, report):
    """{folder: (rank, layer)} from the declared order, or None without one."""
    path = root / UI_LAYERS
    if not path.is_file():
        return None
    order = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#")[0].strip()
        if not line:
            continue
        layer, colon, folders = line.partition(":")
        if not colon or not folders.split():
            report.add(f"{UI_LAYERS}:{number}", 'expected "layer: folder ..."')
            continue
        for folder in folders.split():
            if folder in order:
                report.add(f"{UI_LAYERS}:{number}", f"{folder} is declared twice")
            order.setdefault(folder, (len(order), layer.strip()))
    return order


def ui_folder(rel):
    """The folder of ui/src a module lies in, or None for ui/src's own files."""
    parts = rel[len(UI_ROOT) + 1:].split("/")
    return parts[0] if len(parts) > 1 else None


def check_ui_order(order, where, rel, target, report, undeclared):
    here, there = ui_folder(rel), ui_folder(target)
    if here == there or here is None:
        return
    for folder in (here, there):
        if folder is not None and folder not in order and folder not in undeclared:
            undeclared.add(folder)
            report.add(where, f"{UI_ROOT}/{folder}/ is not declared in {UI_LAYERS}")
    if there is None:
        report.add(where, f"{here}/ imports {target}, the page's top")
    elif here in order and there in order and order[there][0] > order[here][0]:
        report.add(where, f"{here}/ ({order[here][1]}) imports {there}/ ({order[there][1]}),"
                          f" declared above it in {UI_LAYERS}: {target}")


def imported_names(code):
    names = set()
    for m in TS_BINDINGS.finditer(code):
        for part in re.split(r"[{},]", m.group(1)):
            part = part.strip()
            if not part or part.startswith("type "):
                continue
            names.add(part.split(" as ")[-1].strip())
    return names


def local_functions(code):
    found = set(re.findall(r"(?<![\w$.])function\s*\*?\s*([\w$]+)", code))
    for m in re.finditer(r"(?<![\w$.])(?:const|let)\s+([\w$]+)\s*(?::[^=;\n]+)?=\s*", code):
        if TS_FUNCTION.match(code, m.end()):
            found.add(m.group(1))
    return found


def check_ui_tables(rel, code, report):
    """A module that sets an entry of another module's table of functions,
    or fills it with Object.assign, hides a need: it becomes a port instead."""
    imported = imported_names(code)
    if not imported:
        return
    functions = imported | local_functions(code)
    for m in TS_MEMBER_SET.finditer(code):
        if m.group(1) not in imported:
            continue
        value = TS_NAME_PATH.match(code, m.end())
        if TS_FUNCTION.match(code, m.end()) or (value and value.group(1) in functions):
            line = code.count("\n", 0, m.start()) + 1
            report.add(f"{rel}:{line}", f"assigns a function into {m.group(1)}, another module's table;"
                                        " take it as a port instead")
    for m in TS_OBJECT_ASSIGN.finditer(code):
        if m.group(1) in imported:
            line = code.count("\n", 0, m.start()) + 1
            report.add(f"{rel}:{line}", f"fills {m.group(1)}, another module's table, with Object.assign;"
                                        " take it as a port instead")


def closing(code, start):
    """The index of the bracket that closes the one opened before start."""
    depth = 1
    for i in range(start, len(code)):
        if code[i] in "([{":
            depth += 1
        elif code[i] in ")]}":
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def check_ui_catches(rel, text, code, report):
    """A `.catch` whose handler never looks at the error drops it: it goes to
    the reporter instead, or a comment on it or just above says why."""
    lines = text.split("\n")
    for m in TS_CATCH.finditer(code):
        end = closing(code, m.end())
        handler = TS_HANDLER.match(code, m.end(), end)
        if not handler:
            continue
        param = next((g for g in handler.groups() if g), None)
        body = code[handler.end():end]
        if param and re.search(r"(?<![\w$.])" + re.escape(param) + r"(?![\w$])", body):
            continue
        first, last = code.count("\n", 0, m.start()), code.count("\n", 0, end)
        if any("//" in line or "/*" in line for line in lines[max(0, first - 1):last + 1]):
            continue
        report.add(f"{rel}:{first + 1}", "a .catch drops its error: hand it to the reporter or say why in a comment")


def check_ui(root, report):
    edges = {}
    order = read_ui_layers(root, report)
    undeclared = set()
    modules = [p for p in sorted((root / UI_ROOT).rglob("*"))
               if p.suffix in UI_SUFFIXES and p.is_file() and not UI_TEST.search(p.name)]
    for path in modules:
        rel = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        # Comments turn into blanks that keep the line breaks.
        code = TS_NOISE.sub(
            lambda m: m.group(0) if m.group(0)[0] in "'\"`" else re.sub(r"[^\n]", " ", m.group(0)),
            text)
        check_ui_tables(rel, code, report)
        # Strings blank too, so that a `.catch` inside one is not code.
        bare = TS_NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        check_ui_catches(rel, text, bare, report)
        for m in TS_IMPORT.finditer(code):
            target = ui_resolve(root, rel, m.group(2))
            if target and target != rel:
                line = code.count("\n", 0, m.start()) + 1
                edges.setdefault((rel, target), f"{rel}:{line}")
                if order is not None:
                    check_ui_order(order, f"{rel}:{line}", rel, target, report, undeclared)
    for cycle in cycles(edges):
        report_cycle(report, "import cycle", cycle, edges)
    return len(modules)


def cycles(edges):
    """Every elementary cycle of the graph once, each starting at its least
    node, in a stable order."""
    graph = defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    found = []
    for start in sorted(graph):
        # Only nodes after the start, so each cycle is found from its least node.
        stack = [(start, iter(sorted(graph[start])))]
        path, on_path = [start], {start}
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                stack.pop()
                on_path.discard(path.pop())
            elif child == start:
                found.append(path + [start])
            elif child > start and child not in on_path:
                stack.append((child, iter(sorted(graph[child]))))
                path.append(child)
                on_path.add(child)
    return found


def report_cycle(report, what, cycle, edges):
    steps = list(zip(cycle, cycle[1:]))
    chain = " -> ".join(cycle)
    at = ", ".join(f"{a} -> {b} at {edges[(a, b)]}" for a, b in steps)
    report.add(edges[steps[0]], f"{what} {chain} ({at})")


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    report = Report()
    cpp_files = check_cpp(root, report)
    ui_modules = check_ui(root, report)
    for breach in report.breaches:
        print(breach)
    if report.breaches:
        print(f"{len(report.breaches)} layering breaches", file=sys.stderr)
        return 1
    print(f"layering ok: {cpp_files} C++ files, {ui_modules} interface modules")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
