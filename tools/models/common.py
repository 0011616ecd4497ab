# SPDX-License-Identifier: GPL-3.0-or-later
"""Shared pieces of the model tooling: threads and seeds, the photo collection and its
train/validation split, game-like procedural content, image metrics, checkpoints and the
ONNX Runtime runner (a small C++ program built against the project's runtime)."""

import hashlib
import math
import os
import random
import subprocess
import sys
import time

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools", "models")
WORK = os.path.join(TOOLS, "work")
MODELS = os.path.join(ROOT, "models")
ORT_DIR = os.path.join(ROOT, "third_party", "onnxruntime")

# Photographs and artwork from Debian's wallpaper packages (installed by tools/models/setup).
# Package -> files; the licence of each package is recorded in models/README.md.
PHOTO_DIRS = ["/usr/share/backgrounds"]
PHOTO_EXTS = (".jpg", ".jpeg", ".png")


def setup_torch(threads, seed):
    """Fixes torch's thread count (it does not follow the CPU affinity) and every seed."""
    import torch
    torch.set_num_threads(threads)
    if torch.get_num_interop_threads() != 1:
        try:
            torch.set_num_interop_threads(1)
        except RuntimeError:  # already fixed earlier in this process
            pass
    cv2.setNumThreads(1)
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


# ----------------------------------------------------------------------------- photos

def list_photos():
    files = []
    for d in PHOTO_DIRS:
        for base, _, names in os.walk(d):
            for n in sorted(names):
                if n.lower().endswith(PHOTO_EXTS):
                    files.append(os.path.join(base, n))
    return sorted(files)


def _thumb(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        return None, None
    t = cv2.resize(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY), (16, 9), interpolation=cv2.INTER_AREA)
    return img, t.astype(np.float32)


def photo_split(val_every=5):
    """Returns (train, validation) lists of photo paths. Files that show the same picture (one
    artwork shipped in several sizes) are grouped by a tiny thumbnail and always land on the same
    side; a group goes to validation when the hash of its first name falls on 0 modulo val_every."""
    cache = os.path.join(WORK, "photo_split.txt")
    files = list_photos()
    if os.path.exists(cache):
        lines = [l.split("\t") for l in open(cache).read().splitlines() if l]
        known = {p: s for s, p in lines}
        if set(known) == set(files):
            return ([p for p in files if known[p] == "train"], [p for p in files if known[p] == "val"])
    thumbs = {}
    for p in files:
        img, t = _thumb(p)
        if img is not None and min(img.shape[:2]) >= 540:
            thumbs[p] = t
    groups = []
    for p in sorted(thumbs):
        for g in groups:
            if np.abs(thumbs[g[0]] - thumbs[p]).mean() < 6.0:
                g.append(p)
                break
        else:
            groups.append([p])
    train, val = [], []
    for g in groups:
        h = int(hashlib.sha256(os.path.basename(g[0]).encode()).hexdigest(), 16)
        (val if h % val_every == 0 else train).extend(g)
    os.makedirs(WORK, exist_ok=True)
    with open(cache, "w") as f:
        for p in sorted(train):
            f.write("train\t%s\n" % p)
        for p in sorted(val):
            f.write("val\t%s\n" % p)
    return sorted(train), sorted(val)


def load_bgr(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise IOError("cannot read " + path)
    return img


def fit_frame(img, w, h):
    """Centre crop to the aspect of w x h, then INTER_AREA to w x h."""
    ih, iw = img.shape[:2]
    if iw * h > ih * w:
        cw = ih * w // h
        x0 = (iw - cw) // 2
        img = img[:, x0:x0 + cw]
    else:
        ch = iw * h // w
        y0 = (ih - ch) // 2
        img = img[y0:y0 + ch]
    return cv2.resize(img, (w, h), interpolation=cv2.INTER_AREA)


# ----------------------------------------------------------------------------- game-like content

WORDS = ["SCORE", "HP", "MP", "LEVEL", "AMMO", "x3", "READY", "GO!", "PAUSE", "QUEST", "GOLD",
         "BOSS", "WAVE", "TIME", "KILLS", "MAP", "FPS", "LAP", "1ST", "COMBO"]
FONTS = [cv2.FONT_HERSHEY_SIMPLEX, cv2.FONT_HERSHEY_DUPLEX, cv2.FONT_HERSHEY_PLAIN,
         cv2.FONT_HERSHEY_COMPLEX, cv2.FONT_HERSHEY_TRIPLEX]


def _colour(rng, dark=False):
    c = rng.integers(0, 256, 3)
    if dark:
        c = c // 3
    return tuple(int(v) for v in c)


def random_text(rng):
    if rng.random() < 0.5:
        return str(WORDS[rng.integers(len(WORDS))])
    if rng.random() < 0.5:
        return "%s %d" % (WORDS[rng.integers(len(WORDS))], rng.integers(0, 100000))
    n = int(rng.integers(3, 10))
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:/%+-"
    return "".join(alphabet[i] for i in rng.integers(0, len(alphabet), n))


def draw_text(rng, img, scale_range=(0.4, 1.6)):
    h, w = img.shape[:2]
    s = float(rng.uniform(*scale_range))
    th = int(rng.integers(1, 4))
    org = (int(rng.integers(0, max(1, w - 40))), int(rng.integers(15, max(16, h))))
    aa = cv2.LINE_AA if rng.random() < 0.7 else cv2.LINE_8
    txt = random_text(rng)
    font = FONTS[rng.integers(len(FONTS))]
    if rng.random() < 0.4:  # outlined text, common in games
        cv2.putText(img, txt, org, font, s, _colour(rng, True), th + 2, aa)
    cv2.putText(img, txt, org, font, s, _colour(rng), th, aa)


def _polygon(rng, cx, cy, r, n):
    ang = np.sort(rng.uniform(0, 2 * np.pi, n))
    rad = r * rng.uniform(0.5, 1.0, n)
    return np.stack([cx + rad * np.cos(ang), cy + rad * np.sin(ang)], 1).astype(np.int32)


def draw_shape(rng, img, size_range=(8, 120)):
    """One flat-shaded shape with a sharp or antialiased edge, sometimes outlined."""
    h, w = img.shape[:2]
    aa = cv2.LINE_AA if rng.random() < 0.6 else cv2.LINE_8
    cx, cy = int(rng.integers(-20, w + 20)), int(rng.integers(-20, h + 20))
    r = int(rng.integers(*size_range))
    col = _colour(rng)
    outline = rng.random() < 0.4
    kind = rng.integers(5)
    if kind == 0:
        x1, y1 = cx + int(rng.integers(4, max(5, 2 * r))), cy + int(rng.integers(4, max(5, 2 * r)))
        cv2.rectangle(img, (cx, cy), (x1, y1), col, -1, aa)
        if outline:
            cv2.rectangle(img, (cx, cy), (x1, y1), _colour(rng, True), int(rng.integers(1, 4)), aa)
    elif kind == 1:
        axes = (r, int(r * rng.uniform(0.3, 1.0)))
        ang = float(rng.uniform(0, 180))
        cv2.ellipse(img, (cx, cy), axes, ang, 0, 360, col, -1, aa)
        if outline:
            cv2.ellipse(img, (cx, cy), axes, ang, 0, 360, _colour(rng, True), int(rng.integers(1, 4)), aa)
    elif kind == 2:
        pts = _polygon(rng, cx, cy, r, int(rng.integers(3, 8)))
        cv2.fillPoly(img, [pts], col, aa)
        if outline:
            cv2.polylines(img, [pts], True, _colour(rng, True), int(rng.integers(1, 4)), aa)
    elif kind == 3:
        p2 = (cx + int(rng.integers(-3 * r, 3 * r)), cy + int(rng.integers(-3 * r, 3 * r)))
        cv2.line(img, (cx, cy), p2, col, int(rng.integers(1, 6)), aa)
    else:
        # shaded block: a vertical gradient inside a rectangle (cheap "lighting")
        x0, y0 = max(cx, 0), max(cy, 0)
        x1, y1 = min(cx + 2 * r, w), min(cy + 2 * r, h)
        if x1 > x0 and y1 > y0:
            a = np.array(_colour(rng), np.float32)
            b = np.array(_colour(rng), np.float32)
            ramp = np.linspace(0, 1, y1 - y0, dtype=np.float32)[:, None, None]
            img[y0:y1, x0:x1] = (a * (1 - ramp) + b * ramp).astype(np.uint8)


def game_scene(rng, w, h):
    """A frame that looks like a game: sky or tiles, terrain, flat-shaded objects, text."""
    img = np.empty((h, w, 3), np.uint8)
    kind = rng.integers(3)
    if kind == 0:
        a = np.array(_colour(rng), np.float32)
        b = np.array(_colour(rng), np.float32)
        ramp = np.linspace(0, 1, h, dtype=np.float32)[:, None, None]
        img[:] = (a * (1 - ramp) + b * ramp).astype(np.uint8)
    elif kind == 1:
        tile = int(rng.integers(12, 64))
        pal = rng.integers(0, 256, (6, 3))
        ty, tx = np.mgrid[0:h, 0:w]
        idx = ((ty // tile) * 7 + (tx // tile) * 3 + (ty // tile) * (tx // tile)) % len(pal)
        img[:] = pal[idx].astype(np.uint8)
        if rng.random() < 0.5:
            img[(ty % tile == 0) | (tx % tile == 0)] = _colour(rng, True)
    else:
        img[:] = _colour(rng)
    if rng.random() < 0.6:  # terrain silhouette
        xs = np.linspace(0, w, int(rng.integers(4, 16)))
        ys = h * rng.uniform(0.4, 0.9, len(xs))
        pts = np.concatenate([np.stack([xs, ys], 1), [[w, h], [0, h]]]).astype(np.int32)
        cv2.fillPoly(img, [pts], _colour(rng), cv2.LINE_AA if rng.random() < 0.5 else cv2.LINE_8)
    scale = w / 960.0
    for _ in range(int(rng.integers(10, 60))):
        draw_shape(rng, img, (max(2, int(6 * scale)), max(3, int(140 * scale))))
    if rng.random() < 0.4:  # fine noise texture, as on a detailed surface
        noise = rng.normal(0, rng.uniform(2, 12), img.shape).astype(np.float32)
        img[:] = np.clip(img.astype(np.float32) + noise, 0, 255).astype(np.uint8)
    for _ in range(int(rng.integers(0, 8))):
        draw_text(rng, img, (0.4 * max(scale, 0.4), 2.0 * max(scale, 0.4)))
    return img


def draw_hud(rng, img):
    """Draws HUD-like overlays (bars, panels, counters, crosshair) in place and returns the mask
    of the pixels it touched. Called with the same rng state on several frames, it draws the
    same overlay on each."""
    h, w = img.shape[:2]
    before = img.copy()
    s = w / 960.0
    n = int(rng.integers(1, 6))
    for _ in range(n):
        k = rng.integers(5)
        aa = cv2.LINE_AA if rng.random() < 0.5 else cv2.LINE_8
        if k == 0:  # bar
            x0, y0 = int(rng.integers(0, w - 60 * s)), int(rng.integers(0, h - 12 * s))
            bw, bh = int(rng.uniform(60, 250) * s), max(3, int(rng.uniform(6, 20) * s))
            cv2.rectangle(img, (x0, y0), (x0 + bw, y0 + bh), _colour(rng, True), -1)
            cv2.rectangle(img, (x0, y0), (x0 + int(bw * rng.uniform(0.1, 1)), y0 + bh), _colour(rng), -1)
            cv2.rectangle(img, (x0, y0), (x0 + bw, y0 + bh), (255, 255, 255), 1, aa)
        elif k == 1:  # panel with text
            x0, y0 = int(rng.integers(0, w - 80 * s)), int(rng.integers(0, h - 40 * s))
            pw, ph = int(rng.uniform(80, 300) * s), int(rng.uniform(30, 120) * s)
            sub = img[y0:y0 + ph, x0:x0 + pw]
            sub[:] = (sub.astype(np.float32) * 0.4 + np.array(_colour(rng, True)) * 0.6).astype(np.uint8)
            cv2.putText(img, random_text(rng), (x0 + 4, y0 + max(10, int(ph * 0.6))),
                        FONTS[rng.integers(len(FONTS))], max(0.3, rng.uniform(0.4, 1.0) * s * 1.5),
                        _colour(rng), 1, aa)
        elif k == 2:  # counter text
            org = (int(rng.integers(0, max(1, w - 120 * s))), int(rng.integers(int(20 * s) + 5, h)))
            cv2.putText(img, random_text(rng), org, FONTS[rng.integers(len(FONTS))],
                        max(0.3, rng.uniform(0.5, 1.5) * s * 1.5), _colour(rng), max(1, int(2 * s)), aa)
        elif k == 3:  # crosshair
            c = (w // 2 + int(rng.integers(-5, 6)), h // 2 + int(rng.integers(-5, 6)))
            r = max(3, int(rng.uniform(5, 15) * s))
            col = _colour(rng)
            cv2.line(img, (c[0] - r, c[1]), (c[0] + r, c[1]), col, 1, aa)
            cv2.line(img, (c[0], c[1] - r), (c[0], c[1] + r), col, 1, aa)
        else:  # minimap frame
            r = int(rng.uniform(30, 90) * s)
            c = (w - r - 4, r + 4) if rng.random() < 0.5 else (r + 4, h - r - 4)
            cv2.circle(img, c, r, _colour(rng, True), -1, aa)
            cv2.circle(img, c, r, (230, 230, 230), max(1, int(2 * s)), aa)
            cv2.circle(img, c, max(2, r // 8), _colour(rng), -1, aa)
    return np.any(img != before, axis=2)


# ----------------------------------------------------------------------------- metrics

def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)


def ssim(a, b):
    """Mean SSIM over the three channels (Gaussian window 11, sigma 1.5, 8-bit range)."""
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    blur = lambda x: cv2.GaussianBlur(x, (11, 11), 1.5)
    ma, mb = blur(a), blur(b)
    va = blur(a * a) - ma * ma
    vb = blur(b * b) - mb * mb
    cov = blur(a * b) - ma * mb
    s = ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))
    return float(s.mean())


# ----------------------------------------------------------------------------- tensors

def bgr_to_tensor(img):
    """BGR uint8 H x W x 3 -> float32 1 x 3 x H x W, red plane first, divided by 255."""
    return (img[:, :, ::-1].transpose(2, 0, 1)[None].astype(np.float32) / np.float32(255.0))


def tensor_to_bgr(t):
    """The program's conversion back (native/postprocess.c): clamp to [0, 1], x255 in float, to
    the nearest byte, an exact half to the even one."""
    t = np.clip(np.asarray(t, np.float32).reshape(3, t.shape[-2], t.shape[-1]), 0.0, 1.0)
    return np.rint(t * np.float32(255.0)).astype(np.uint8).transpose(1, 2, 0)[:, :, ::-1].copy()


def reference_warp(lr0, lr1, flow, mask):
    """The program's warp and blend at the flow's size (before its final enlargement)."""
    h, w = flow.shape[-2:]
    f = flow.reshape(4, h, w).astype(np.float32)
    gx, gy = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))
    w0 = cv2.remap(lr0, gx + f[0], gy + f[1], cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    w1 = cv2.remap(lr1, gx + f[2], gy + f[3], cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    m = mask.reshape(h, w, 1).astype(np.float32)
    v = w0.astype(np.float32) * m + w1.astype(np.float32) * (np.float32(1) - m)
    return np.clip(v, 0, 255).astype(np.uint8)


def warp_full(u0, u1, flow, mask):
    """The program's full-resolution warp: flow and mask (at the flow model's size) enlarged
    bilinearly to the frames' size, the flow's values scaled by the size ratios, then both
    frames warped and blended as at the flow's size."""
    fh, fw = flow.shape[-2:]
    h, w = u0.shape[:2]
    f = flow.reshape(4, fh, fw).astype(np.float32)
    sx, sy = np.float32(w / fw), np.float32(h / fh)
    big = np.stack([cv2.resize(f[i], (w, h), interpolation=cv2.INTER_LINEAR) * (sx if i % 2 == 0 else sy)
                    for i in range(4)])
    m = cv2.resize(mask.reshape(fh, fw).astype(np.float32), (w, h), interpolation=cv2.INTER_LINEAR)
    return reference_warp(u0, u1, big, m)


# ----------------------------------------------------------------------------- ONNX Runtime

def ort_runner():
    """Builds (once) and returns the path of the C++ runner linked to the project's runtime."""
    exe = os.path.join(WORK, "ort_runner")
    src = os.path.join(TOOLS, "ort_runner.cpp")
    lib = os.path.join(ORT_DIR, "lib")
    if not os.path.exists(os.path.join(lib, "libonnxruntime.so.1")):
        sys.exit("ONNX Runtime is missing: run scripts/setup first")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        os.makedirs(WORK, exist_ok=True)
        subprocess.check_call(["g++", "-O2", "-std=c++17", "-Wall", "-Wextra",
                               "-I" + os.path.join(ORT_DIR, "include"), src, "-L" + lib,
                               "-l:libonnxruntime.so.1", "-Wl,-rpath," + lib, "-o", exe])
    return exe


def ort_bench(model_path, threads=2, runs=50):
    """Median/mean/min milliseconds per run with the CPU provider."""
    out = subprocess.check_output([ort_runner(), "bench", model_path, str(threads), str(runs)],
                                  text=True)
    return {k: float(v) for k, v in (kv.split("=") for kv in out.split())}


class OrtServer:
    """Runs a model in the C++ runner: feed a list of float32 arrays (model input order), get
    the list of outputs with the given shapes."""

    def __init__(self, model_path, output_shapes, threads=4):
        self.shapes = output_shapes
        self.proc = subprocess.Popen([ort_runner(), "serve", model_path, str(threads)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def run(self, inputs):
        for x in inputs:
            self.proc.stdin.write(np.ascontiguousarray(x, np.float32).tobytes())
        self.proc.stdin.flush()
        outs = []
        for s in self.shapes:
            n = int(np.prod(s)) * 4
            buf = self.proc.stdout.read(n)
            if len(buf) != n:
                raise RuntimeError("ort_runner stopped")
            outs.append(np.frombuffer(buf, np.float32).reshape(s))
        return outs

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ----------------------------------------------------------------------------- checkpoints

def save_checkpoint(path, **state):
    import torch
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def load_checkpoint(path):
    import torch
    if os.path.exists(path):
        return torch.load(path, map_location="cpu")
    return None


def resume(name, ckpt_path, arch, model, opt):
    """Loads model and optimiser from the checkpoint at ckpt_path when it holds a run of the same
    architecture. Returns (the checkpoint or None when there is none, step, elapsed seconds); a
    checkpoint of another architecture is returned but not loaded, and the run starts at step 0."""
    state = load_checkpoint(ckpt_path)
    if state is None or state["arch"] != arch:
        return state, 0, 0.0
    model.load_state_dict(state["model"])
    opt.load_state_dict(state["opt"])
    log("%s: resuming at step %d (%.1f min)" % (name, state["step"], state["elapsed"] / 60))
    return state, state["step"], state["elapsed"]


def charbonnier(x):
    """The smooth L1 loss of the photometric terms."""
    return (x * x + 1e-6).sqrt().mean()


class TrainingRun:
    """The bookkeeping of a training loop with a cosine learning rate: the step and minute
    budgets (a resumed run counts its earlier minutes), one optimiser step with clipped
    gradients, a smoothed loss in the log every `log_every` steps, and a checkpoint every
    `save_every` steps and at the end."""

    def __init__(self, name, args, model, opt, ckpt_path, arch, step, elapsed, log_every, save_every):
        self.name, self.args, self.model, self.opt = name, args, model, opt
        self.ckpt_path, self.arch = ckpt_path, arch
        self.step, self.log_every, self.save_every = step, log_every, save_every
        self.t_start = time.time() - elapsed
        self.budget = args.minutes * 60.0
        self.avg = None
        self.lr = args.lr

    def going(self):
        """True while steps and minutes are left; then sets this step's learning rate."""
        if not (self.step < self.args.steps and time.time() - self.t_start < self.budget):
            return False
        progress = max(self.step / self.args.steps, (time.time() - self.t_start) / self.budget)
        end = self.args.lr_end
        self.lr = self.args.lr * (end + (1 - end) * 0.5 * (1 + math.cos(math.pi * min(progress, 1.0))))
        for g in self.opt.param_groups:
            g["lr"] = self.lr
        return True

    def optimise(self, loss):
        import torch
        self.opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(self.model.parameters(), 1.0)
        self.opt.step()
        self.step += 1
        self.avg = loss.item() if self.avg is None else 0.98 * self.avg + 0.02 * loss.item()
        if self.step % self.log_every == 0 or self.step == self.args.steps:
            log("%s step %d loss %.5f lr %.2e (%.1f min)"
                % (self.name, self.step, self.avg, self.lr, (time.time() - self.t_start) / 60))
        if self.step % self.save_every == 0:
            self._save()

    def finish(self):
        self._save()
        log("%s: trained %d steps in %.1f min" % (self.name, self.step, (time.time() - self.t_start) / 60))

    def _save(self):
        save_checkpoint(self.ckpt_path, model=self.model.state_dict(), opt=self.opt.state_dict(),
                        step=self.step, elapsed=time.time() - self.t_start, arch=self.arch)


def onnx_state_dict(path, model):
    """The weights of a model file exported from the same network, as a state dict for model:
    every parameter by its name. A convolution whose input was padded with zero channels
    afterwards (gpu_safe_convs.py) gives back its weights without those channels."""
    import onnx
    import torch
    from onnx import numpy_helper
    inits = {i.name: numpy_helper.to_array(i) for i in onnx.load(path).graph.initializer}
    state = {}
    for name, p in model.state_dict().items():
        w = inits.get(name)
        if w is None and name + "_gpu_safe" in inits:
            w = inits[name + "_gpu_safe"][:, :p.shape[1]]
        if w is None or tuple(w.shape) != tuple(p.shape):
            raise KeyError("%s: no weight %s of shape %s" % (path, name, tuple(p.shape)))
        state[name] = torch.from_numpy(np.array(w, np.float32))
    return state


def model_command_line(doc, work_name, out_name, steps, minutes, batch, lr):
    """The options every model script shares: the command and the training budget. The
    script adds its own options and hands the parsed arguments to run_model_command."""
    import argparse

    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["all", "train", "export", "eval", "bench"])
    ap.add_argument("--threads", type=int, default=2, help="torch / runtime threads (default 2)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--steps", type=int, default=steps)
    ap.add_argument("--minutes", type=float, default=minutes, help="training time cap")
    ap.add_argument("--batch", type=int, default=batch)
    ap.add_argument("--lr", type=float, default=lr)
    ap.add_argument("--lr-end", type=float, default=0.02,
                    help="the cosine schedule's last learning rate, as a share of --lr")
    ap.add_argument("--work", default=os.path.join(WORK, work_name))
    ap.add_argument("--out", default=os.path.join(MODELS, out_name))
    ap.add_argument("--init-onnx", default="",
                    help="model file (of the same network) whose weights start the training")
    return ap


def run_model_command(args, train, export, evaluate):
    """Runs the stages the command names, in order."""
    if args.command in ("all", "train"):
        train(args)
    if args.command in ("all", "export"):
        export(args)
    if args.command in ("all", "eval"):
        evaluate(args)
    if args.command == "bench":
        print(ort_bench(args.out, threads=2, runs=50))
