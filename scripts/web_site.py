#!/usr/bin/env python3
"""Writes the build's own line into the page's start-up script and into its
service worker, in a site folder that scripts/web.sh has filled:

  start.js  the sizes of what the page downloads at its start (the
            program, its WebAssembly, data.txt and the data it lists), for
            the loading screen's bar
  sw.js     the cache's name (the version and a digest of every file) and
            each file the worker keeps, with its size and SHA-256

Each of the two has one line `const BUILD = {...};` for it; running this
again on the same folder (after a change to the site) writes them anew.
The worker keeps the files and folders of the site that are named (all
there are but the licences and a zip when none are named), but itself;
the manifest's large icon only once a browser asks for it.

Usage: web_site.py SITE_DIR VERSION [FILE_OR_FOLDER...]
"""
import hashlib
import json
import os
import re
import sys

LINE = re.compile(r"^const BUILD = .*;$", re.M)
# The manifest's large icon, which a browser fetches only to put the game on
# a home screen: kept once asked for, not downloaded with every first visit.
# (The 192 px one is the page's touch icon, which browsers fetch at once.)
ON_DEMAND = {"icons/meldra-tarvok-512.png"}


def fill(path, build):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    line = "const BUILD = " + json.dumps(build, separators=(",", ":")) + ";"
    text, n = LINE.subn(lambda _: line, text)
    if n != 1:
        sys.exit(f"web_site.py: {path} has {n} lines 'const BUILD = ...;', not one")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def site_files(site, entries):
    if not entries:
        entries = [e for e in os.listdir(site) if e != "licences" and not e.endswith(".zip")]
    out = []
    for entry in entries:
        path = os.path.join(site, entry)
        if os.path.isfile(path):
            out.append(entry)
        for folder, _, names in os.walk(path):
            out += [os.path.relpath(os.path.join(folder, n), site).replace(os.sep, "/") for n in names]
    return sorted(set(out) - {"sw.js"})


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: web_site.py SITE_DIR VERSION [FILE_OR_FOLDER...]")
    site, version, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(os.path.join(site, "data.txt"), encoding="utf-8") as f:
        data = [line for line in f.read().split("\n") if line]
    size = lambda rel: os.path.getsize(os.path.join(site, rel))
    loaded = ["meldra-tarvok.js", "meldra-tarvok.wasm", "data.txt"] + data
    fill(os.path.join(site, "start.js"),
         {"sizes": {rel: size(rel) for rel in loaded if os.path.isfile(os.path.join(site, rel))}})

    files = []
    for rel in site_files(site, entries):
        with open(os.path.join(site, rel), "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        files.append([rel, size(rel), sha, "icon" if rel in ON_DEMAND else "start"])
    # The name changes with every file and with the worker's own code, so
    # that a new worker never fills (or, failing, empties) the cache in use.
    with open(os.path.join(site, "sw.js"), encoding="utf-8") as f:
        worker = LINE.sub("", f.read())
    digest = hashlib.sha256(("".join(f"{rel} {sha}\n" for rel, _, sha, _ in files) + worker).encode()).hexdigest()
    name = f"meldra-tarvok-{version}-{digest[:12]}"
    fill(os.path.join(site, "sw.js"), {"name": name, "files": files})
    print(name)


if __name__ == "__main__":
    main()
