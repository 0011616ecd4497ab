# SPDX-License-Identifier: GPL-3.0-or-later
"""Frame triplets recorded from real games (tools/gamecap/record.py): frames k, k + 1, k + 2 of a
session at 60 frames of game time per second, 960 x 540. Frames k and k + 2 are a pair of a game
running at 30 fps, and k + 1 is the true frame halfway between them. Titles are split whole:
a held-out title never reaches training."""

import collections
import glob
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gamecap"))
import record  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

FLOW_W, FLOW_H = 320, 192

# A recorded triplet as the program sees it: upscaled (u, 960 x 540) and reduced for the flow (l).
RecordedTriplet = collections.namedtuple("RecordedTriplet", "title u0 ut u1 l0 lt l1")


def titles(role):
    """Recorded titles of one role ("train" or "val")."""
    return [t for t, (_, _, _, r) in record.TITLES.items() if r == role]


def triplets(role, root=record.OUT):
    """(title, [path0, path1, path2]) of every complete recorded triplet of the role's titles."""
    out = []
    for t in titles(role):
        for mid in sorted(glob.glob(os.path.join(root, t, "s*", "t*_1.png"))):
            paths = [mid[:-5] + "%d.png" % j for j in range(3)]
            if all(os.path.exists(p) for p in paths):
                out.append((t, paths))
    return out


def load_triplets(role, size=None, every=1):
    """Loads every `every`-th triplet as (title, f0, ft, f1) BGR images, reduced with INTER_AREA
    to size (width, height) when given."""
    out = []
    for i, (t, paths) in enumerate(triplets(role)):
        if i % every:
            continue
        imgs = [cv2.imread(p, cv2.IMREAD_COLOR) for p in paths]
        if size is not None:
            imgs = [cv2.resize(im, size, interpolation=cv2.INTER_AREA) for im in imgs]
        out.append((t, imgs[0], imgs[1], imgs[2]))
    return out


def static_fraction(f0, f1):
    """Share of pixels that are the same in both frames (GUI panels, HUD, still background)."""
    return float(np.mean(np.all(f0 == f1, axis=2)))


class RecordedFlowScores:
    """Recorded titles (the held-out ones unless told otherwise) as the program shows them, for
    frames generated at t = 0.5:
    every frame reduced to 480 x 270 and upscaled by the shipped upscaler, the upscaled frames
    reduced to 320 x 192 for the flow; a generated frame is made at 320 x 192 and at 960 x 540
    (the full-size warp of the upscaled frames) and compared with the true middle frame through
    the same upscaler, so only the interpolation differs. Static pixels (equal in both input
    frames: GUI panels, HUD) are scored on their own.

        scores = RecordedFlowScores(threads)
        for t in scores:                      # t.title, t.u0/ut/u1 (960 x 540), t.l0/lt/l1 (320 x 192)
            scores.score(t, {"DIS fine": (flow, mask), ...})
        result = scores.table(names, subject)
    """

    def __init__(self, threads, every=1, role="val"):
        """role "train" scores the training titles instead: settings are chosen on those."""
        import upscaler

        self.role = role
        self.triplets = load_triplets(role, every=every)
        self._up = common.OrtServer(os.path.join(common.MODELS, upscaler.OUT_NAME), [(1, 3, 540, 960)],
                                    threads=threads)
        self._rows = {}

    def _upscale(self, img):
        lr = cv2.resize(img, (480, 270), interpolation=cv2.INTER_AREA)
        return common.tensor_to_bgr(self._up.run([common.bgr_to_tensor(lr)])[0])

    def __iter__(self):
        for title, f0, ft, f1 in self.triplets:
            u0, ut, u1 = self._upscale(f0), self._upscale(ft), self._upscale(f1)
            l0, lt, l1 = (cv2.resize(u, (FLOW_W, FLOW_H), interpolation=cv2.INTER_AREA) for u in (u0, ut, u1))
            yield RecordedTriplet(title, u0, ut, u1, l0, lt, l1)

    def _add(self, name, title, img, ref, static):
        p = common.psnr(img, ref)
        sp = common.psnr(img[static], ref[static]) if static.sum() > 1000 else None
        for k in (title, "all"):
            self._rows.setdefault((name, k), []).append((p, sp))

    def score(self, t, flows):
        """Scores repeating frame 0 and the frames that each (flow, mask) at 320 x 192 of `flows`
        generates, at both sizes."""
        static_lo = np.all(t.l0 == t.l1, axis=2)
        static_hi = np.all(t.u0 == t.u1, axis=2)
        self._add("repeat @320", t.title, t.l0, t.lt, static_lo)
        self._add("repeat @960", t.title, t.u0, t.ut, static_hi)
        for name, (f, m) in flows.items():
            self._add(name + " @320", t.title, common.reference_warp(t.l0, t.l1, f, m), t.lt, static_lo)
            self._add(name + " @960", t.title, common.warp_full(t.u0, t.u1, f, m), t.ut, static_hi)

    def table(self, names, subject):
        """Closes the upscaler and prints the table (flow_table); returns its means."""
        self._up.close()
        return flow_table(self._rows, names, len(self.triplets), subject, self.role)


def flow_table(rows, names, count, subject, role="val"):
    """Prints the table of a flow evaluation on the role's titles: rows maps (method @res,
    title or "all") to (PSNR, PSNR of the static pixels or None) per triplet; then how `subject`
    compares with blend and DIS. Returns the means by "method @res/title"."""
    keys = sorted({k for _, k in rows if k != "all"}) + ["all"]
    print("Flow, %s recorded games (%s), t = 0.5, %d triplets: PSNR dB of the whole frame "
          "(static pixels only in brackets)" % ("held-out" if role == "val" else "training", ", ".join(titles(role)),
                                                count))
    print("| method | " + " | ".join("%s @320x192 | %s @960x540" % (k, k) for k in keys) + " |")
    print("|---" * (1 + 2 * len(keys)) + "|")
    result = {}
    for name in names:
        cells = []
        for k in keys:
            for res in ("@320", "@960"):
                v = rows[(name + " " + res, k)]
                p = float(np.mean([a for a, _ in v]))
                st = [b for _, b in v if b is not None]
                sp = float(np.mean(st)) if st else float("nan")
                cells.append("%.2f (%.2f)" % (p, sp))
                result["%s %s/%s" % (name, res, k)] = [p, sp]
        print("| %s | %s |" % (name, " | ".join(cells)))
    for res in ("@320", "@960"):
        m = result["%s %s/all" % (subject, res)][0]
        print("%s %s: %+.2f dB vs blend, %+.2f dB vs DIS medium, %+.2f dB vs DIS ultrafast; static "
              "pixels %+.2f dB vs blend" % (subject, res, m - result["blend %s/all" % res][0],
                                           m - result["DIS medium %s/all" % res][0],
                                           m - result["DIS ultrafast %s/all" % res][0],
                                           result["%s %s/all" % (subject, res)][1] - result["blend %s/all" % res][1]))
    return result
