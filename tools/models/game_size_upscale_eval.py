#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The upscale of the frame path at the game's own size, on frames of a training title rendered
at the screen's size: a 1920 x 1080 frame of the game is the truth, its INTER_AREA reduction to
960 x 540 stands for the game rendering at 960 x 540, and `qex --upscale` (the network at the
frame's own size, as the real-time pipeline runs it) brings that back to 1920 x 1080. Prints the
PSNR of the network and of OpenCV's INTER_LANCZOS4 and INTER_CUBIC against the truth, per frame
and their means. Training titles only (tools/gamecap/record.py names their roles); the
reserved titles are never touched.

  game_size_upscale_eval.py [--title simutrans] [--session 0] [--frames 20] [--qex build/release/bin/qex]
                            [--png DIR]

--png DIR writes, per frame, a sheet of one 640 x 360 region at 1920 x 1080: the game's frame |
the network's upscale | Lanczos4 (DIR/TITLE_sN_fI.png), to look at side by side.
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
import record  # noqa: E402
import xrun  # noqa: E402

SCREEN = (1920, 1080)


def frames_of(title, session, count, work):
    """`count` frames of the title at SCREEN, 15 game frames apart, as BGR images."""
    _, _, builder, role = record.TITLES[title]
    if role != "train":
        sys.exit("game_size_upscale_eval: %s is not a training title" % title)
    import random
    rng = random.Random("%s/%d" % (title, session))
    length = builder(rng, 0, session)["first"] + 300 + count * record.STEP + 10
    rng = random.Random("%s/%d" % (title, session))
    spec = builder(rng, length, session)
    size = "%dx%d" % SCREEN
    cmd = [size if a == "1280x720" else a for a in spec["cmd"]]
    raw = os.path.join(work, "raw")
    first = spec["first"] + 300 + session * 7
    shim = xrun.build_shim(os.path.join(ROOT, "tools", "models", "work"))
    xrun.run(cmd, shim, raw, first, count, step=record.STEP, run_len=1, fps=record.FPS,
             inputs=spec["inputs"], screen=size, timeout=900, log=os.path.join(raw, "log.txt"),
             extra_env=spec.get("env"), home_files=spec.get("home_files"))
    out = []
    for i in range(count):
        p = os.path.join(raw, "frame_%06d.ppm" % (first + i * record.STEP))
        img = cv2.imread(p, cv2.IMREAD_COLOR) if os.path.exists(p) else None
        if img is not None and (img.shape[1], img.shape[0]) == SCREEN:
            out.append(img)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--title", default="simutrans")
    ap.add_argument("--session", type=int, default=0)
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--qex", default=os.path.join(ROOT, "build", "release", "bin", "qex"))
    ap.add_argument("--png", help="a folder for side-by-side sheets (game | network | Lanczos4)")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="upscale-eval-")
    try:
        frames = frames_of(args.title, args.session, args.frames, work)
        if not frames:
            sys.exit("game_size_upscale_eval: no frames of %s were recorded" % args.title)
        rows = []
        for i, truth in enumerate(frames):
            small = cv2.resize(truth, (SCREEN[0] // 2, SCREEN[1] // 2), interpolation=cv2.INTER_AREA)
            src, dst = os.path.join(work, "in.png"), os.path.join(work, "out.png")
            cv2.imwrite(src, small)
            subprocess.run([args.qex, "--upscale", src, dst], check=True, stdout=subprocess.DEVNULL)
            net = cv2.imread(dst, cv2.IMREAD_COLOR)
            lanczos = cv2.resize(small, SCREEN, interpolation=cv2.INTER_LANCZOS4)
            cubic = cv2.resize(small, SCREEN, interpolation=cv2.INTER_CUBIC)
            row = (cv2.PSNR(net, truth), cv2.PSNR(lanczos, truth), cv2.PSNR(cubic, truth))
            rows.append(row)
            if args.png:
                os.makedirs(args.png, exist_ok=True)
                x, y = (SCREEN[0] - 640) // 2, (SCREEN[1] - 360) // 2
                sheet = cv2.hconcat([im[y:y + 360, x:x + 640] for im in (truth, net, lanczos)])
                cv2.imwrite(os.path.join(args.png, "%s_s%d_f%d.png" % (args.title, args.session, i)), sheet)
            print("frame %2d  network %6.2f dB  lanczos4 %6.2f dB  cubic %6.2f dB  (network - lanczos4 %+.2f dB)"
                  % (i, row[0], row[1], row[2], row[0] - row[1]))
        net, lan, cub = (statistics.mean(r[k] for r in rows) for k in range(3))
        print("%s session %d, %d frames 960x540 -> 1920x1080: network %.2f dB, lanczos4 %.2f dB, cubic %.2f dB; "
              "network - lanczos4 %+.2f dB" % (args.title, args.session, len(rows), net, lan, cub, net - lan))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
