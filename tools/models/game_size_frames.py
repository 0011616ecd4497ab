#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Frames of the training titles rendered at the screen's size (1920 x 1080), for the upscaler of
the frame path at the game's own size: the frame is the truth, its INTER_AREA reduction to
960 x 540 stands for the game rendering at 960 x 540. Each session is the one of
tools/gamecap/record.py (same seed, same scripted input), run with the screen and the game's own
size set to 1920 x 1080, and its frames are taken 15 game frames apart. Training titles only; the
reserved titles are never touched.

  game_size_frames.py record --sessions 2-7 [--frames 40] [--jobs 6] [--out DIR]
      records every training title's sessions into DIR/TITLE/sN/fNNN.png (default
      tools/models/work/game_size); a session whose folder is complete is skipped.

Sessions 0 and 1 are the ones game_size_upscale_eval.py measures on: the training here takes its
frames from other sessions (train_all records 2-7).
"""
import argparse
import concurrent.futures
import glob
import os
import random
import shutil
import sys
import tempfile

import cv2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "gamecap"))
import record  # noqa: E402
import xrun  # noqa: E402

SCREEN = (1920, 1080)
# Chromium B.S.U. has fixed 4:3 video modes, the largest 1280 x 960: it renders at that mode and
# its frames are the 16:9 centre (1280 x 720, a 640 x 360 game for a 1280 x 720 screen).
LARGEST_MODE = {"chromium-bsu": (["-v", "3"], ["-v", "4"])}
OUT = os.path.join(HERE, "work", "game_size")
# Pingus centres its level's start board on the screen: the click on its "Play" (the first
# frames' input, written for 1280 x 720) moves by half the larger screen's extra size.
CENTRED_INPUT = {"pingus": 200}
# Sessions the measurements use: never trained on.
MEASURED_SESSIONS = (0, 1)


def training_titles():
    return [t for t, (_, _, _, role) in record.TITLES.items() if role == "train" and t != "etr"]


def frames_of(title, session, count, work, held_out=False):
    """`count` frames of the title's session at SCREEN, 15 game frames apart, as BGR images.
    With held_out, a validation title of record.py too (to measure on, never to train on)."""
    _, _, builder, role = record.TITLES[title]
    if role != "train" and not (held_out and role == "val"):
        sys.exit("game_size_frames: %s is not a %s title" % (title, "training or validation" if held_out else "training"))
    rng = random.Random("%s/%d" % (title, session))
    length = builder(rng, 0, session)["first"] + 300 + count * record.STEP + 10
    rng = random.Random("%s/%d" % (title, session))
    plan = builder(rng, length, session)
    size = "%dx%d" % SCREEN
    cmd = [size if a == "1280x720" else a for a in plan["cmd"]]
    if title in LARGEST_MODE:
        old, new = LARGEST_MODE[title]
        i = next(i for i in range(len(cmd)) if cmd[i:i + len(old)] == old)
        cmd[i:i + len(old)] = new
    inputs = plan["inputs"]
    if title in CENTRED_INPUT:
        inputs = [centred(line, CENTRED_INPUT[title]) for line in inputs]
    raw = os.path.join(work, "raw")
    first = plan["first"] + 300 + session * 7
    shim = xrun.build_shim(os.path.join(HERE, "work"))
    xrun.run(cmd, shim, raw, first, count, step=record.STEP, run_len=1, fps=record.FPS,
             inputs=inputs, screen=size, timeout=1800, log=os.path.join(raw, "log.txt"),
             extra_env=plan.get("env"), home_files=plan.get("home_files"))
    out = []
    for i in range(count):
        p = os.path.join(raw, "frame_%06d.ppm" % (first + i * record.STEP))
        img = cv2.imread(p, cv2.IMREAD_COLOR) if os.path.exists(p) else None
        if img is not None:
            out.append(centre_16_9(img))
    return out


def centred(line, before):
    """An input line written for a 1280 x 720 screen, a mouse move before frame `before` moved to
    the same place relative to the centre of SCREEN."""
    parts = line.split()
    if len(parts) == 4 and parts[1] == "move" and int(parts[0]) < before:
        parts[2] = str(int(parts[2]) + (SCREEN[0] - 1280) // 2)
        parts[3] = str(int(parts[3]) + (SCREEN[1] - 720) // 2)
    return " ".join(parts)


def centre_16_9(img):
    """The largest 16:9 centre of a frame, with an even width and height (the game at half the
    size is then exactly half of it)."""
    h, w = img.shape[:2]
    ch = min(h, w * 9 // 16) // 2 * 2
    cw = min(w, ch * 16 // 9) // 2 * 2
    y0, x0 = (h - ch) // 2, (w - cw) // 2
    return img[y0:y0 + ch, x0:x0 + cw]


def session_dir(root, title, session):
    return os.path.join(root, title, "s%d" % session)


def record_session(title, session, count, root, held_out=False):
    """Records one session into root/TITLE/sN/ (written under a temporary name, then renamed, so
    a folder that exists is complete; none when the game gave no frame). Returns the number of
    frames."""
    dest = session_dir(root, title, session)
    if os.path.isdir(dest):
        return len(glob.glob(os.path.join(dest, "f*.png")))
    work = tempfile.mkdtemp(prefix="game-size-frames-")
    try:
        frames = frames_of(title, session, count, work, held_out)
        if not frames:
            return 0
        tmp = dest + ".tmp%d" % os.getpid()
        os.makedirs(tmp, exist_ok=True)
        for i, img in enumerate(frames):
            cv2.imwrite(os.path.join(tmp, "f%03d.png" % i), img)
        os.replace(tmp, dest)
        return len(frames)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def recorded(root=OUT, exclude=MEASURED_SESSIONS):
    """(title, path) of every recorded frame of the training sessions under root (never those of
    the measured sessions)."""
    out = []
    for title in training_titles():
        for d in sorted(glob.glob(os.path.join(root, title, "s*"))):
            name = os.path.basename(d)
            if not name[1:].isdigit() or int(name[1:]) in exclude:
                continue
            out += [(title, p) for p in sorted(glob.glob(os.path.join(d, "f*.png")))]
    return out


def session_range(text):
    a, _, b = text.partition("-")
    return list(range(int(a), int(b or a) + 1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("record")
    r.add_argument("--sessions", type=session_range, default=session_range("2-7"))
    r.add_argument("--titles", default=",".join(training_titles()))
    r.add_argument("--frames", type=int, default=40)
    r.add_argument("--jobs", type=int, default=6)
    r.add_argument("--out", default=OUT)
    args = ap.parse_args()
    titles = [t for t in args.titles.split(",") if t]
    for s in args.sessions:
        if s in MEASURED_SESSIONS:
            sys.exit("game_size_frames: sessions %s are the measured ones; train on others"
                     % ", ".join(map(str, MEASURED_SESSIONS)))
    for t in titles:
        if t not in training_titles():
            sys.exit("game_size_frames: %s is not a training title" % t)
    xrun.build_shim(os.path.join(HERE, "work"))  # once, before the jobs share it
    jobs = [(t, s) for s in args.sessions for t in titles]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(record_session, t, s, args.frames, args.out): (t, s) for t, s in jobs}
        for f in concurrent.futures.as_completed(futures):
            t, s = futures[f]
            print("[game-size-frames] %s session %d: %d frames" % (t, s, f.result()), flush=True)


if __name__ == "__main__":
    main()
