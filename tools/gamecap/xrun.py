# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs one program under its own Xvfb with the virtual-clock shim (vclock.c) preloaded."""

import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def build_shim(work):
    """Builds vclock.so into work/ when the source is newer; returns its path."""
    os.makedirs(work, exist_ok=True)
    src = os.path.join(HERE, "vclock.c")
    out = os.path.join(work, "vclock.so")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-o", out, src,
                        "-ldl", "-lGL", "-lX11", "-lXtst"], check=True)
    return out


def run(cmd, shim, out_dir, first, count, step=1, run_len=1, fps=30, inputs=None, screen="1280x720",
        home_files=None, timeout=300, max_frames=None, cores=None, log=None, extra_env=None):
    """Runs cmd with a private HOME (seeded with home_files: relative path -> text) and a private
    Xvfb; grabs frames first + i * step + j (j < run_len, i < count) into out_dir. Returns the
    process's exit status (0 when it ended after its last frame)."""
    os.makedirs(out_dir, exist_ok=True)
    home = tempfile.mkdtemp(prefix="gamecap-home-")
    xvfb = None
    try:
        for rel, text in (home_files or {}).items():
            p = os.path.join(home, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen + "x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        # Xvfb writes the number and the newline separately and exits when the second write
        # fails, so the pipe stays open until the whole line is read.
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        display = ":" + number.decode().strip()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VCLOCK_", "SDL_", "DISPLAY"))}
        env.update(HOME=home, DISPLAY=display, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1",
                   GALLIUM_DRIVER="llvmpipe", LP_NUM_THREADS="2", ALSOFT_DRIVERS="null",
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        env.update(extra_env or {})
        shim_env = dict(VCLOCK_OUT=out_dir, VCLOCK_FIRST=str(first), VCLOCK_COUNT=str(count),
                        VCLOCK_STEP=str(step), VCLOCK_RUN=str(run_len), VCLOCK_FPS=str(fps),
                        VCLOCK_EXIT="1", LD_PRELOAD=shim)
        if max_frames is not None:
            shim_env["VCLOCK_MAXFRAMES"] = str(max_frames)
        if inputs:
            p = os.path.join(home, "input.txt")
            with open(p, "w") as f:
                f.write("\n".join(inputs) + "\n")
            shim_env["VCLOCK_INPUT"] = p
        # The shim goes on the game's command only (env), not on taskset or timeout.
        # Without `cores` the game keeps the caller's CPU affinity.
        pin = ["taskset", "-c", cores] if cores else []
        full = pin + ["timeout", "-s", "KILL", str(timeout), "env"] + \
               ["%s=%s" % kv for kv in shim_env.items()] + list(cmd)
        with open(log or os.devnull, "w") as lf:
            return subprocess.run(full, env=env, stdout=lf, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL).returncode
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
