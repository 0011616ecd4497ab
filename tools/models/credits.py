#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints the credits of the shipped model files: first what each file was trained on and its
licence, then the table of the photographs used for training and validation: for every file,
its Debian package, author and licence as the package's copyright file (DEP-5) records them, and
the side of the split it is on. The model card (models/README.md) carries both tables.

    /usr/bin/python3 tools/models/credits.py
"""

import fnmatch
import gzip
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def package_of(path):
    out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True).stdout
    return out.split(":")[0].strip() if out else "?"


def copyright_stanzas(package):
    """(file patterns, copyright, licence) of each Files stanza of the package's copyright file."""
    base = "/usr/share/doc/%s/copyright" % package
    if not os.path.exists(base):
        return []
    text = (gzip.open(base, "rt") if base.endswith(".gz") else open(base, encoding="utf-8",
                                                                      errors="replace")).read()
    stanzas = []
    for block in text.split("\n\n"):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                if key:
                    fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        if "Files" in fields:
            patterns = fields["Files"].split()
            holder = " ".join(fields.get("Copyright", "").split())
            licence = fields.get("License", "").splitlines()[0] if fields.get("License") else ""
            stanzas.append((patterns, holder, licence))
    return stanzas


def credit(path, package, stanzas):
    """The last matching stanza wins, as DEP-5 says. The installed layout differs from the
    source tree's, so a pattern is matched on its file-name part; "dir/*" patterns (packaging,
    translations) name no picture and are skipped."""
    found = ("", "")
    name = os.path.basename(path)
    for patterns, holder, licence in stanzas:
        for p in patterns:
            base = os.path.basename(p)
            if p == "*" or (base != "*" and fnmatch.fnmatch(name, base)):
                found = (holder, licence)
    return found


# Every shipped model file: what it was trained on (the recorded games' packages and licences are
# in the model card's "Recorded games" table). All are the project's work, GPL-3.0-or-later.
MODEL_FILES = [
    ("espcn_x2_apex.onnx", "training photographs (below), game-like procedural frames, recorded training "
                           "titles at 960x540"),
    ("espcn_x2_apex_phases.onnx", "derived from espcn_x2_apex.onnx (no weight changed)"),
    ("espcn_x2_apex_phases_anysize.onnx", "derived from espcn_x2_apex_phases.onnx (no weight changed)"),
    ("espcn_x2_lite.onnx", "training titles Chromium B.S.U., Pingus and Simutrans rendered at 1920x1080 "
                           "(sessions 2-11; Chromium B.S.U. 2-7 at 1280x720), training photographs (below), "
                           "game-like procedural frames"),
    ("espcn_x2_lite_phases_anysize.onnx", "derived from espcn_x2_lite.onnx (no weight changed)"),
    ("rife_nano_s_flow_320x192.onnx", "rendered synthetic triplets, recorded training titles"),
    ("flow_refine_320x192.onnx", "recorded training titles"),
]


def main():
    print("| model file | trained on | licence |")
    print("|---|---|---|")
    for name, data in MODEL_FILES:
        if not os.path.exists(os.path.join(common.MODELS, name)):
            sys.exit("credits.py: %s is not in %s" % (name, common.MODELS))
        print("| `%s` | %s | GPL-3.0-or-later |" % (name, data))
    shipped = sorted(f for f in os.listdir(common.MODELS) if f.endswith(".onnx"))
    missing = sorted(set(shipped) - {n for n, _ in MODEL_FILES})
    if missing:
        sys.exit("credits.py: no credits for %s" % ", ".join(missing))
    print()
    train, val = common.photo_split()
    side = {p: "train" for p in train}
    side.update({p: "validation" for p in val})
    print("| file | package | copyright | licence | used for |")
    print("|---|---|---|---|---|")
    cache = {}
    for p in sorted(side):
        pkg = package_of(p)
        if pkg not in cache:
            cache[pkg] = copyright_stanzas(pkg)
        holder, licence = credit(p, pkg, cache[pkg])
        holder = re.sub(r"\s*<[^>]*>", "", holder)  # names only, no addresses
        print("| %s | %s | %s | %s | %s |" % (os.path.relpath(p, "/usr/share/backgrounds"), pkg,
                                              holder.replace("|", "/"), licence, side[p]))


if __name__ == "__main__":
    main()
