#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Figures of one real-time session: qex over the test game on a private X server.

Starts Xvfb (1280 x 720 unless told otherwise) with the test game at 30 fps covering the screen,
runs qex over it with a display trace, samples the CPU time of every qex thread (and of the
game and the X server) while it runs, and prints:
  - shown fps (real + generated), game fps, generated and skipped frames, hit rate;
  - AI per pair (ESPCN, RIFE, total) and warp time, from the session report;
  - the delay from a frame's arrival in the capture ring to the moment it is handed to the
    window, the time a frame takes to show, and how evenly frames come out, from the trace;
  - from the trace: distinct pictures shown per second, the latency from capture to the real
    frame on screen (median, 90th percentile), and whether the display order held (every
    accepted frame once as a real frame, in order; content time strictly increasing);
  - from the trace: the hold of the real frames and what the refresh added to it, when the
    results of the shown generated frames' pairs were there (after their newer frame's capture,
    and before the generated frame's refresh): how tight the hold is;
  - CPU time per thread and of the whole process in per cent of one core, against the targets.
With --idle no game runs (a still desktop): the idle cost of the whole process.
It asserts nothing.

  bench/qex_session_figures.py [--bin DIR] [--seconds N] [--size WxH] [--game-fps N]
                               [--game-size WxH] [--idle] [--windowed] [--cap-fps N]
                               [--wrap COMMAND] [-- extra qex options]

--wrap runs qex alone under COMMAND, e.g. --wrap tools/models/without-avx512 for the figures of
a processor without AVX-512 (the X server and the game run as they are).

The 2-core target:  flock /tmp/qex-cores01.lock taskset -c 0,1 bench/qex_session_figures.py
"""
import argparse
import collections
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def start_xvfb(size, work):
    display_file = os.path.join(work, "display")
    with open(display_file, "w") as out:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0", size + "x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=[out.fileno()],
                                stderr=subprocess.DEVNULL)
    for _ in range(100):
        with open(display_file) as f:
            number = f.read().strip()
        if number:
            return xvfb, ":" + number
        time.sleep(0.1)
    xvfb.kill()
    sys.exit("Xvfb did not start")


def thread_times(pid):
    """{thread id: (name, cpu seconds)} of a running process."""
    result = {}
    task_dir = "/proc/%d/task" % pid
    try:
        tids = os.listdir(task_dir)
    except OSError:
        return result
    for tid in tids:
        try:
            with open(os.path.join(task_dir, tid, "stat")) as f:
                stat = f.read()
            with open(os.path.join(task_dir, tid, "comm")) as f:
                name = f.read().strip()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        result[tid] = (name, (int(fields[11]) + int(fields[12])) / TICKS)
    return result


def process_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def report_value(output, label):
    match = re.search(r"^  " + re.escape(label) + r"\s+(.*)$", output, re.M)
    return match.group(1) if match else "-"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def print_hold_figures(shown, settled_from):
    """Where a real frame's latency goes, from the trace's hold and result times (after start-up):
    the hold it was scheduled with, what the refresh it reached added to that, how long after
    its newer frame's capture a shown generated frame's result was there, and how much earlier
    than its refresh that was."""
    def summary(values):
        return "median %.1f, 10%% %.1f, 90%% %.1f, max %.1f ms" % (
            statistics.median(values), percentile(values, 0.1), percentile(values, 0.9), max(values))
    reals = [l for l in shown if l[0] in ("real", "raw") and len(l) > 5 and float(l[1]) >= settled_from]
    if reals:
        print("  hold of a real frame        " + summary([float(l[5]) * 1000 for l in reals]))
        print("  refresh after the hold      " + summary([(float(l[1]) - float(l[3]) - float(l[5])) * 1000
                                                     for l in reals]))
    captured = {float(l[2]): float(l[3]) for l in shown if l[0] in ("real", "raw")}
    gens = [l for l in shown if l[0] == "gen" and len(l) > 5 and float(l[1]) >= settled_from]
    ready = [(float(l[5]) - captured[math.ceil(float(l[3]))]) * 1000 for l in gens
             if math.ceil(float(l[3])) in captured]
    if ready:
        print("  capture -> pair's result    %s; 95%% %.1f ms (generated frames shown)" % (
            summary(ready), percentile(ready, 0.95)))
        print("  result ready before refresh " + summary([(float(l[2]) - float(l[5])) * 1000 for l in gens]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--game-size", help="WxH of the game's window (default: the screen's size)")
    parser.add_argument("--game-fps", type=int, default=30)
    parser.add_argument("--windowed", action="store_true", help="qex --no-overlay")
    parser.add_argument("--cap-fps", type=int, default=0)
    parser.add_argument("--idle", action="store_true", help="no game: a still desktop")
    parser.add_argument("--wrap", help="a command that qex runs under (its arguments follow)")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="qex_figures_")
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    xvfb, display = start_xvfb(args.size, work)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime)
    width, height = (args.game_size or args.size).split("x")
    game_command = [os.path.join(args.bin, "qex_test_game"), "--fps", str(args.game_fps), "--width", width,
                    "--height", height]
    if args.idle:
        game_command = ["sleep", str(args.seconds + 30)]
    game = subprocess.Popen(game_command, env=env, stdout=subprocess.PIPE, text=True)
    if not args.idle:
        game.stdout.readline()  # "ready ..."
    trace = os.environ.get("QEX_FIGURES_TRACE") or os.path.join(work, "trace.txt")
    command = [os.path.join(args.bin, "qex"), "--duration", str(args.seconds), "--display-trace", trace]
    if args.windowed:
        command.append("--no-overlay")
    if args.cap_fps:
        command += ["--cap-fps", str(args.cap_fps)]
    command += args.extra
    if args.wrap:
        command = args.wrap.split() + command
    qex = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = []
    for line in qex.stdout:
        output.append(line)
        if "QEX v4 is running!" in line:
            break
    # Sample over the middle of the run, after start-up and before cleanup.
    time.sleep(min(2.0, args.seconds / 4))
    t0 = time.monotonic()
    threads0 = thread_times(qex.pid)
    game0, xvfb0, qex0 = process_time(game.pid), process_time(xvfb.pid), process_time(qex.pid)
    time.sleep(max(1.0, args.seconds - 2 * min(2.0, args.seconds / 4)))
    threads1 = thread_times(qex.pid)
    game1, xvfb1, qex1 = process_time(game.pid), process_time(xvfb.pid), process_time(qex.pid)
    span = time.monotonic() - t0
    output += qex.stdout.readlines()
    qex.wait()
    game.terminate()
    game.wait()
    xvfb.terminate()
    xvfb.wait()
    text = "".join(output)

    print("qex %s over the test game at %d fps%s, %s, %.0f s (%s) %s%s" % (
        "--no-overlay" if args.windowed else "overlay", args.game_fps, " (no game: idle)" if args.idle else "",
        args.size, args.seconds, "cap %d" % args.cap_fps if args.cap_fps else "no cap", " ".join(args.extra),
        " under " + args.wrap if args.wrap else ""))
    print("  exit status                 %d" % qex.returncode)
    for label in ("Measured FPS:", "Game FPS:", "Game frames:", "Interp frames:", "Interp skipped:",
                  "Not upscaled:", "Not shown:", "Distinct FPS:", "Latency:", "Hit rate:", "Avg ESPCN:",
                  "Avg RIFE:", "Avg AI total:", "Avg warp:", "ESPCN cache:", "Flow pairs:", "Upscales:",
                  "Multiplier:"):
        print("  %-28s%s" % (label, report_value(text, label)))

    lines = [l.split() for l in open(trace)] if os.path.exists(trace) else []
    shown = [l for l in lines if l[0] in ("raw", "real", "gen")]
    delays = [(float(l[1]) - float(l[4]) - float(l[3])) * 1000 for l in shown if l[0] == "real" and float(l[3]) > 0]
    real_show = [float(l[4]) * 1000 for l in shown if l[0] == "real"]
    gen_show = [float(l[4]) * 1000 for l in shown if l[0] == "gen"]
    reals = [float(l[1]) for l in shown if l[0] == "real"]
    gaps = [(b - a) * 1000 for a, b in zip(reals, reals[1:])]
    # A generated frame's line: on screen at (the presenter's time), its refresh-aligned target.
    off = [abs(float(l[1]) - float(l[2])) * 1000 for l in shown if l[0] == "gen"]
    if delays:
        print("  ring -> window, real frame  median %.1f ms, 90%% %.1f ms (add up to %.1f ms from the"
              " game to the ring: capture runs at 120 fps)" % (statistics.median(delays), percentile(delays, 0.9),
                                                                1000 / 120))
    if real_show:
        print("  showing a frame             real median %.1f ms, generated median %.1f ms" % (
            statistics.median(real_show), statistics.median(gen_show) if gen_show else 0.0))
    if gaps:
        print("  real frame spacing          median %.1f ms, 10%% %.1f, 90%% %.1f" % (
            statistics.median(gaps), percentile(gaps, 0.1), percentile(gaps, 0.9)))
    if off:
        print("  generated vs target         median %.2f ms, 90%% %.2f ms, %d frames (target: 90%% within 2 ms"
              " of its refresh-aligned target)" % (statistics.median(off), percentile(off, 0.9), len(off)))

    # The display order and the honest rates, from the trace.
    reals = [l for l in shown if l[0] in ("real", "raw")]
    contents = [float(l[2] if l[0] != "gen" else l[3]) for l in shown]
    real_ids = [float(l[2]) for l in reals]
    back = sum(1 for a, b in zip(contents, contents[1:]) if b <= a)
    gaps_in_ids = sum(1 for a, b in zip(real_ids, real_ids[1:]) if b != a + 1)
    times = [float(l[1]) for l in shown]
    if len(times) > 1:
        window = [t for t in times if times[0] + 2.0 <= t <= times[-1] - 1.0] or times
        distinct = (len(window) - 1) / (window[-1] - window[0]) if len(window) > 1 else 0.0
        settled = [l for l in reals if float(l[1]) >= times[0] + 2.0]  # after start-up
        on_screen = [(float(l[1]) - float(l[3])) * 1000 for l in settled if float(l[3]) > 0]
        print("  distinct pictures shown     %.1f per second (target >= 58 at 30 game fps)" % distinct)
        if on_screen:
            print("  latency capture -> screen   median %.1f ms, 90%% %.1f ms after the first 2 s (targets 70 / 90)" % (
                statistics.median(on_screen), percentile(on_screen, 0.9)))
        print("  display order               %d real frames, %d shown as captured, %d gaps in frame ids, "
              "%d steps back in content" % (len(reals), sum(1 for l in reals if l[0] == "raw"), gaps_in_ids, back))
        print_hold_figures(shown, times[0] + 2.0)
    print("  whole process CPU           %.1f %% of one core (targets: <= 190 generating, <= 5 idle)" % (
        100 * (qex1 - qex0) / span))
    print("  CPU per thread over %.1f s (%% of one core):" % span)
    by_name = collections.defaultdict(float)
    for tid, (name, t1) in threads1.items():
        if tid in threads0:
            if int(tid) == qex.pid:
                name = "main (display)"
            elif name == "qex":
                name = "qex (unnamed)"  # the runtime's and OpenCV's pool threads
            by_name[name] += t1 - threads0[tid][1]
    for name, seconds in sorted(by_name.items(), key=lambda item: -item[1]):
        if seconds > 0:
            print("    %-18s %6.1f %%" % (name, 100 * seconds / span))
    print("    %-18s %6.1f %%" % ("(test game)", 100 * (game1 - game0) / span))
    print("    %-18s %6.1f %%" % ("(Xvfb)", 100 * (xvfb1 - xvfb0) / span))


if __name__ == "__main__":
    main()
