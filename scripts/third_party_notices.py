#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.md from what the program really uses: the shared
libraries the executable links (and libmpv, which it loads at run time), the
header-only libraries compiled into it, the npm packages bundled in the page
and the font it embeds. Licence texts come from the Debian copyright files
and from the packages' own metadata, never typed by hand.

usage: third_party_notices.py EXE BUILD_DIR UI_DIR OUT
"""
import json
import os
import re
import subprocess
import sys

RUNTIME_LOADED = ["libmpv.so.2"]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw).stdout


def linked_libraries(exe):
    libs = []
    for line in run(["ldd", exe]).splitlines():
        m = re.search(r"=>\s+(\S+)\s+\(", line)
        if m and os.path.exists(m.group(1)):
            libs.append(m.group(1))
    cache = run(["ldconfig", "-p"])
    for name in RUNTIME_LOADED:
        m = re.search(r"^\s*" + re.escape(name) + r" .*=> (\S+)$", cache, re.M)
        if m:
            libs.append(m.group(1))
    return libs


def compiled_headers(build_dir):
    """System headers included by the program's own objects (not tests or benches)."""
    out = run(["ninja", "-C", build_dir, "-t", "deps"])
    headers, keep = set(), False
    for line in out.splitlines():
        if line and not line.startswith(" "):
            target = line.split(":")[0]
            keep = not re.search(r"(^|/)(tests|bench|fuzz)/", target) and target.endswith(".o")
            continue
        path = line.strip()
        if keep and path.startswith("/usr/include/"):
            headers.add(path)
    return sorted(headers)


def owners(paths):
    """Debian package owning each path, trying the merged-/usr spellings.
    One dpkg call for them all: each call reads the whole database."""
    spellings = {
        path: list(dict.fromkeys([path, os.path.realpath(path), re.sub(r"^/usr/lib/", "/lib/", os.path.realpath(path))]))
        for path in paths
    }
    every = sorted({p for ps in spellings.values() for p in ps})
    owner = {}
    if every:
        for line in run(["dpkg", "-S", *every]).splitlines():
            if line.startswith("diversion ") or ": " not in line:
                continue
            pkgs, _, p = line.partition(": ")
            owner.setdefault(p.strip(), pkgs.split(",")[0].strip())
    found = {}
    for path, ps in spellings.items():
        for p in ps:
            if p in owner:
                found[path] = owner[p]
                break
    return found


def header_owners(headers):
    # One dpkg lookup per folder keeps this quick; folders belong to one package.
    by_dir = {}
    for h in headers:
        by_dir.setdefault(os.path.dirname(h), h)
    res = owners(by_dir.values())
    return {d: res[h] for d, h in by_dir.items() if h in res}


def package_record(pkg, line):
    name, version, source, summary = (line.split("\t") + ["", "", "", ""])[:4]
    return {"package": name or pkg, "version": version, "source": source or pkg, "summary": summary}


PACKAGE_FORMAT = "${Package}\t${Version}\t${source:Package}\t${binary:Summary}"
known_packages = {}


def prefetch_packages(pkgs):
    """One dpkg-query call for them all: each call reads the whole database.
    Keyed by the name as dpkg -S gives it (with the architecture where the
    package is installed for more than one)."""
    fmt = "${binary:Package}\t" + PACKAGE_FORMAT + "\n"
    for line in run(["dpkg-query", "-W", "-f", fmt, *sorted(pkgs)]).splitlines():
        key, _, rest = line.partition("\t")
        known_packages[key] = package_record(key, rest.strip())


def package_info(pkg):
    if pkg not in known_packages:
        known_packages[pkg] = package_record(pkg, run(["dpkg-query", "-W", "-f", PACKAGE_FORMAT, pkg]).strip())
    return known_packages[pkg]


def copyright_text(pkg):
    path = f"/usr/share/doc/{pkg.split(':')[0]}/copyright"
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().rstrip()
    except OSError:
        return None


def licence_names(text):
    names = []
    for m in re.finditer(r"^License:\s*(\S.*)$", text or "", re.M):
        if m.group(1) not in names:
            names.append(m.group(1).strip())
    return names


def fence(text):
    ticks = "````" if "```" in text else "```"
    return f"{ticks}\n{text}\n{ticks}"


def npm_packages(ui_dir):
    """The page's dependencies and theirs, as installed."""
    nm = os.path.join(ui_dir, "node_modules")
    with open(os.path.join(ui_dir, "package.json"), encoding="utf-8") as f:
        todo = list(json.load(f).get("dependencies", {}))
    seen, out = set(), []
    while todo:
        name = todo.pop(0)
        if name in seen:
            continue
        seen.add(name)
        folder = os.path.join(nm, name)
        try:
            with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
                meta = json.load(f)
        except OSError:
            continue
        todo.extend(meta.get("dependencies", {}))
        licence = None
        for entry in sorted(os.listdir(folder)):
            if re.match(r"^(licen[cs]e|copying|ofl)(\.|$)", entry, re.I):
                with open(os.path.join(folder, entry), encoding="utf-8", errors="replace") as f:
                    licence = f.read().rstrip()
                break
        out.append({"name": name, "version": meta.get("version", "?"), "license": meta.get("license", "?"),
                    "homepage": meta.get("homepage"), "text": licence, "font": name.startswith("@fontsource")})
    return out


def main():
    exe, build_dir, ui_dir, out_path = sys.argv[1:5]
    libs = linked_libraries(exe)
    lib_pkgs = owners(libs)
    header_pkgs = header_owners(compiled_headers(build_dir))
    prefetch_packages(set(lib_pkgs.values()) | set(header_pkgs.values()))
    sources = {}
    for lib in libs:
        pkg = lib_pkgs.get(lib)
        if not pkg:
            continue
        info = sources.setdefault(package_info(pkg)["source"], {"packages": {}, "libs": [], "kind": "linked"})
        info["packages"].setdefault(pkg, package_info(pkg))
        info["libs"].append(os.path.basename(lib))
    for pkg in sorted(set(header_pkgs.values())):
        src = package_info(pkg)["source"]
        if src in sources:
            continue
        sources[src] = {"packages": {pkg: package_info(pkg)}, "libs": [], "kind": "compiled"}

    lines = [
        "# Third-party notices",
        "",
        "Halvane is built on the software below; each part remains the copyright of its authors and is used under "
        "the licence given with it. This list is generated when the program is built, from the Debian package "
        "metadata of the libraries it links and compiles in and from the metadata of the npm packages its "
        "interface bundles.",
    ]
    for kind, title in (("linked", "Native libraries"), ("compiled", "Compiled in (header-only libraries)")):
        group = sorted((s, v) for s, v in sources.items() if v["kind"] == kind)
        if not group:
            continue
        lines += ["", f"# {title}"]
        for src, v in group:
            pkgs = list(v["packages"].values())
            text = next((t for t in (copyright_text(p["package"]) for p in pkgs) if t), None)
            lines += ["", f"## {src}", ""]
            lines.append("Packages: " + ", ".join(f"{p['package']} {p['version']}" for p in pkgs) + ".")
            if v["libs"]:
                lines.append("Libraries: " + ", ".join(sorted(set(v["libs"]))) + ".")
            names = licence_names(text)
            if names:
                lines.append("Licences: " + "; ".join(names) + ".")
            lines += ["", fence(text or "(no copyright file installed)")]
    npm = npm_packages(ui_dir)
    if npm:
        lines += ["", "# Interface (bundled in the page)"]
        for p in npm:
            what = "font" if p["font"] else "npm package"
            lines += ["", f"## {p['name']} {p['version']}", "", f"Kind: {what}. Licence: {p['license']}."]
            if p["homepage"]:
                lines.append(f"Home: {p['homepage']}")
            lines += ["", fence(p["text"] or "(no licence file in the package)")]
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
