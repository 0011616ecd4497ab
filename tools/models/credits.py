#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints the credits table of the photographs used for training and validation: for every file,
its Debian package, author and licence as the package's copyright file (DEP-5) records them, and
the side of the split it is on. The model card carries this table.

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


def main():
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
