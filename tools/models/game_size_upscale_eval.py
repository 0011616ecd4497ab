#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The upscale of the frame path at the game's own size, on frames of a training title rendered
at the screen's size: a 1920 x 1080 frame of the game is the truth, its INTER_AREA reduction to
960 x 540 stands for the game rendering at 960 x 540, and `qex --upscale` (the network at the
frame's own size, as the real-time pipeline runs it) brings that back to 1920 x 1080. Prints the
PSNR of the network and of OpenCV's INTER_LANCZOS4 and INTER_CUBIC against the truth, per frame
and their means. Training titles, and record.py's validation titles (armagetronad, supertux,
wesnoth: never trained on) to see how the networks do on games they never saw; the reserved
titles are never touched.

  game_size_upscale_eval.py [--title simutrans] [--session 0] [--frames 20] [--upscaler full,lite]
                            [--qex build/release/bin/qex] [--png DIR]

--upscaler full,lite scores each network named (qex --upscaler); --png DIR writes, per frame, a
sheet of one 640 x 360 region at the screen's size: the game's frame | each network's upscale |
Lanczos4 (DIR/TITLE_sN_fI.png), to look at side by side.

Chromium B.S.U. renders at most 1280 x 960 (4:3): its frames are that mode's 16:9 centre,
1280 x 720, so its game is 640 x 360 (game_size_frames.py). Sessions 0 and 1 are the measured
ones, never trained on.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import cv2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "gamecap"))
sys.path.insert(0, HERE)
import game_size_frames  # noqa: E402

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--title", default="simutrans")
    ap.add_argument("--session", type=int, default=0)
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--upscaler", default="full,lite",
                    help="the networks to score, as qex --upscaler names them (full, lite)")
    ap.add_argument("--qex", default=os.path.join(ROOT, "build", "release", "bin", "qex"))
    ap.add_argument("--png", help="a folder for side-by-side sheets (game | each network | Lanczos4)")
    args = ap.parse_args()
    nets = [n for n in args.upscaler.split(",") if n]
    if args.session not in game_size_frames.MEASURED_SESSIONS:
        print("game_size_upscale_eval: session %d is not one of the measured sessions %s: the lite network may "
              "have been trained on it" % (args.session, game_size_frames.MEASURED_SESSIONS), file=sys.stderr)
    work = tempfile.mkdtemp(prefix="upscale-eval-")
    try:
        frames = game_size_frames.frames_of(args.title, args.session, args.frames, work, held_out=True)
        if not frames:
            sys.exit("game_size_upscale_eval: no frames of %s were recorded" % args.title)
        rows = []
        for i, truth in enumerate(frames):
            size = (truth.shape[1], truth.shape[0])
            small = cv2.resize(truth, (size[0] // 2, size[1] // 2), interpolation=cv2.INTER_AREA)
            src, dst = os.path.join(work, "in.png"), os.path.join(work, "out.png")
            cv2.imwrite(src, small)
            outs = []
            for n in nets:
                subprocess.run([args.qex, "--upscaler", n, "--upscale", src, dst], check=True, stdout=subprocess.DEVNULL)
                outs.append(cv2.imread(dst, cv2.IMREAD_COLOR))
            lanczos = cv2.resize(small, size, interpolation=cv2.INTER_LANCZOS4)
            cubic = cv2.resize(small, size, interpolation=cv2.INTER_CUBIC)
            row = [cv2.PSNR(o, truth) for o in outs] + [cv2.PSNR(lanczos, truth), cv2.PSNR(cubic, truth)]
            rows.append(row)
            if args.png:
                os.makedirs(args.png, exist_ok=True)
                x, y = (size[0] - 640) // 2, (size[1] - 360) // 2
                sheet = cv2.hconcat([im[y:y + 360, x:x + 640] for im in [truth] + outs + [lanczos]])
                cv2.imwrite(os.path.join(args.png, "%s_s%d_f%d.png" % (args.title, args.session, i)), sheet)
            print("frame %2d  " % i + "  ".join("%s %6.2f dB (%+.2f)" % (n, row[k], row[k] - row[-2])
                                                for k, n in enumerate(nets))
                  + "  lanczos4 %6.2f dB  cubic %6.2f dB" % (row[-2], row[-1]))
        means = [statistics.mean(r[k] for r in rows) for k in range(len(nets) + 2)]
        print("%s session %d, %d frames %dx%d -> %dx%d: " % (args.title, args.session, len(rows), size[0] // 2,
                                                             size[1] // 2, size[0], size[1])
              + ", ".join("%s %.2f dB (%+.2f dB over lanczos4)" % (n, means[k], means[k] - means[-2])
                          for k, n in enumerate(nets))
              + ", lanczos4 %.2f dB, cubic %.2f dB" % (means[-2], means[-1]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
