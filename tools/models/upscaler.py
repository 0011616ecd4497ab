#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The 2x upscaler: an ESPCN-style network (convolutions at 480 x 270, a depth-to-space step)
whose linear skip convolution, initialised to bicubic interpolation, carries the enlargement.

    /usr/bin/python3 tools/models/upscaler.py all     # train, export, evaluate
    /usr/bin/python3 tools/models/upscaler.py train | export | eval | bench

Training is seeded and resumes from tools/models/work/upscaler/last.pt. It is made for exactly
the degradation the program applies: a 960 x 540 frame reduced to 480 x 270 with INTER_AREA
(8-bit), and the output compared after the program's own conversion back to 8 bits.
"""

import json
import math
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import games  # noqa: E402

OUT_NAME = "espcn_x2_apex.onnx"
IN_W, IN_H, OUT_W, OUT_H = 480, 270, 960, 540


def build_model(args):
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    class Upscaler(nn.Module):
        """Convolutions at input resolution produce the four sub-pixel phases of each output
        pixel; a linear skip convolution (initialised to bicubic interpolation) carries the
        cheap enlargement, so the body learns only the detail; one depth-to-space step."""

        def __init__(self, widths, k1, k_last, skip_k):
            super().__init__()
            self.skip = nn.Conv2d(3, 12, skip_k, padding=skip_k // 2)
            with torch.no_grad():
                self.skip.weight.copy_(bicubic_phases(skip_k))
                self.skip.bias.zero_()
            self.body = None
            if not widths:  # a purely linear model: the learned sub-pixel filter alone
                return
            layers, c = [], 3
            for i, w in enumerate(widths):
                k = k1 if i == 0 else 3
                layers += [nn.Conv2d(c, w, k, padding=k // 2), nn.ReLU(inplace=True)]
                c = w
            layers.append(nn.Conv2d(c, 12, k_last, padding=k_last // 2))
            self.body = nn.Sequential(*layers)
            nn.init.normal_(self.body[-1].weight, std=1e-3)
            nn.init.zeros_(self.body[-1].bias)

        def forward(self, x):
            y = self.skip(x)
            if self.body is not None:
                y = y + self.body(x)
            return F.pixel_shuffle(y, 2)

    return Upscaler(args.widths, args.k1, args.k_last, args.skip_k)


def bicubic_phases(k):
    """Weights (12, 3, k, k) of a convolution whose output channels c*4 + 2*a + b are the
    sub-pixel phases (row a, column b) of bicubic 2x enlargement (a = -0.75, half-pixel
    centres), the layout that depth-to-space (CRD) expects."""
    import torch

    def cubic(d):
        d = abs(d)
        a = -0.75
        if d <= 1:
            return (a + 2) * d ** 3 - (a + 3) * d ** 2 + 1
        if d < 2:
            return a * d ** 3 - 5 * a * d ** 2 + 8 * a * d - 4 * a
        return 0.0

    r = k // 2
    taps = []
    for phase in (0, 1):
        pos = -0.25 if phase == 0 else 0.25  # output sample position in input pixels
        taps.append([cubic(j - pos) for j in range(-r, r + 1)])
    w = torch.zeros(12, 3, k, k)
    for c in range(3):
        for a in (0, 1):
            for b in (0, 1):
                t = torch.tensor(taps[a])[:, None] * torch.tensor(taps[b])[None, :]
                w[c * 4 + 2 * a + b, c] = t / t.sum()
    return w


GROW_OFFSET = 2.0  # lifts the copied last layer's outputs above zero, through the new ReLU


def grown_state(path, model):
    """Weights for `model` that compute exactly what the model file at `path` computes, when
    the file's network has one hidden layer fewer: the file's last convolution becomes the new
    last hidden layer (its first 12 channels, their bias raised by GROW_OFFSET so that the ReLU
    passes them unchanged) and the new last layer, a 1x1 convolution, copies those 12 channels
    back down by GROW_OFFSET. The hidden layer's other channels keep their random start and
    enter the output with weight 0, so they learn from the first step on."""
    import onnx
    import torch
    from onnx import numpy_helper
    inits = {i.name: numpy_helper.to_array(i) for i in onnx.load(path).graph.initializer}
    state = {k: v.clone() for k, v in model.state_dict().items()}
    convs = sorted(int(k.split(".")[1]) for k in state if k.startswith("body.") and k.endswith(".weight"))
    old = sorted(int(k.split(".")[1]) for k in inits if k.startswith("body.") and k.endswith(".weight"))
    last, hidden = convs[-1], convs[-2]
    if old != convs[:-1]:
        raise KeyError("%s: its layers %s are not the new network's %s without its last one"
                       % (path, old, convs))
    get = lambda name: torch.from_numpy(np.array(inits[name], np.float32))
    for name in ["skip.weight", "skip.bias"] + ["body.%d.%s" % (i, t) for i in old[:-1] for t in ("weight", "bias")]:
        if tuple(inits[name].shape) != tuple(state[name].shape):
            raise KeyError("%s: %s has shape %s, the new network %s"
                           % (path, name, inits[name].shape, tuple(state[name].shape)))
        state[name] = get(name)
    w_old, b_old = get("body.%d.weight" % old[-1]), get("body.%d.bias" % old[-1])
    w_new = state["body.%d.weight" % hidden]
    if w_new.shape[0] < 12 or w_new.shape[1:] != w_old.shape[1:] or state["body.%d.weight" % last].shape[2] != 1:
        raise KeyError("%s: the new hidden layer must take the file's last layer (%s) in its first "
                       "12 channels, followed by a 1x1 layer" % (path, tuple(w_old.shape)))
    w_new[:12] = w_old
    state["body.%d.bias" % hidden][:12] = b_old + GROW_OFFSET
    w_last = torch.zeros_like(state["body.%d.weight" % last])
    w_last[torch.arange(12), torch.arange(12)] = 1.0
    state["body.%d.weight" % last] = w_last
    state["body.%d.bias" % last] = torch.full((12,), -GROW_OFFSET)
    return state


def widened_skip(state, model):
    """`state` for `model` where the model's linear skip has a larger kernel than the state's:
    the state's kernel in the middle, zeros around it, so the model starts computing exactly
    what the state computes (the skip of a network trained with --skip-k 3 grows to 5)."""
    import torch
    want = model.state_dict()["skip.weight"].shape
    have = state["skip.weight"].shape
    if have == want or have[2] > want[2]:
        return state
    pad = (want[2] - have[2]) // 2
    state = dict(state)
    state["skip.weight"] = torch.nn.functional.pad(state["skip.weight"], (pad, pad, pad, pad))
    return state


def macs_per_lr_pixel(args):
    if not args.widths:
        return 3 * 12 * args.skip_k ** 2
    n, c = 0, 3
    for i, w in enumerate(args.widths):
        k = args.k1 if i == 0 else 3
        n += c * w * k * k
        c = w
    return n + c * 12 * args.k_last ** 2 + 3 * 12 * args.skip_k ** 2


# ----------------------------------------------------------------------------- data

class Data:
    def __init__(self, seed, recorded_share=0.0, game_size_share=0.0):
        self.recorded_share = recorded_share
        self.game_size_share = game_size_share
        train, _ = common.photo_split()
        self.rng = np.random.default_rng(seed)
        self.photos = []
        for p in train:
            img = common.load_bgr(p)
            ih = img.shape[0]
            for h in (540, 720, 1080):
                if ih >= h * 1.2:
                    s = h / ih
                    self.photos.append(cv2.resize(img, (round(img.shape[1] * s), h),
                                                  interpolation=cv2.INTER_AREA))
        self.games = [self.game_frame() for _ in range(192)]
        self.recorded = recorded_frames() if recorded_share > 0 else []
        self.game_size = game_size_frames_by_title() if game_size_share > 0 else {}
        common.log("upscaler data: %d train photos -> %d scaled, %d game-like frames, %d recorded, "
                   "game-size frames %s" % (len(train), len(self.photos), len(self.games), len(self.recorded),
                                            {t: len(v) for t, v in self.game_size.items()}))

    def game_frame(self):
        img = common.game_scene(self.rng, OUT_W, OUT_H)
        if self.rng.random() < 0.6:
            common.draw_hud(self.rng, img)
        return img

    def refresh(self, n=16):
        for _ in range(n):
            self.games[self.rng.integers(len(self.games))] = self.game_frame()

    def batch(self, n, size):
        hr = np.empty((n, size, size, 3), np.uint8)
        lr = np.empty((n, size // 2, size // 2, 3), np.uint8)
        for i in range(n):
            u = self.rng.random()
            if self.game_size and u < self.game_size_share:
                # A title first (each as likely), then one of its frames.
                pool = self.game_size[sorted(self.game_size)[self.rng.integers(len(self.game_size))]]
            elif len(self.recorded) and u < self.game_size_share + self.recorded_share:
                pool = self.recorded
            else:
                pool = self.photos if self.rng.random() < 0.55 else self.games
            src = pool[self.rng.integers(len(pool))]
            y = 2 * self.rng.integers(0, (src.shape[0] - size) // 2 + 1)
            x = 2 * self.rng.integers(0, (src.shape[1] - size) // 2 + 1)
            crop = src[y:y + size, x:x + size]
            if self.rng.random() < 0.5:
                crop = crop[:, ::-1]
            hr[i] = crop
            lr[i] = cv2.resize(np.ascontiguousarray(crop), (size // 2, size // 2),
                               interpolation=cv2.INTER_AREA)
        to_t = lambda a: a[..., ::-1].transpose(0, 3, 1, 2).astype(np.float32) / 255.0
        return to_t(lr), to_t(hr)


def recorded_frames():
    """Frames rendered by real games (training titles only): the middle frame of every recorded
    triplet (its neighbours, one 60th of a second away, would add memory more than content), as
    one array (N x 540 x 960 x 3, BGR) mapped from a file in the work folder, written on first
    use, so that training runs side by side share one copy in the page cache."""
    import hashlib
    paths = [p[1] for _, p in games.triplets("train")]
    if not paths:
        return []
    key = hashlib.sha256("\n".join(paths).encode()).hexdigest()[:16]
    cache = os.path.join(common.WORK, "upscaler_recorded_%s.npy" % key)
    if not os.path.exists(cache):
        os.makedirs(common.WORK, exist_ok=True)
        tmp = cache + ".%d.tmp" % os.getpid()
        frames = np.lib.format.open_memmap(tmp, "w+", np.uint8, (len(paths), OUT_H, OUT_W, 3))
        for i, p in enumerate(paths):
            frames[i] = cv2.imread(p, cv2.IMREAD_COLOR)
        frames.flush()
        del frames
        os.replace(tmp, cache)
    return np.load(cache, mmap_mode="r")


def game_size_frames_by_title():
    """Frames of the training titles rendered at the screen's size (game_size_frames.py, its
    training sessions only), as {title: [frame H x W x 3 (BGR)]}, the frames of one size in one
    array mapped from a file in the work folder written on first use (shared by training runs side
    by side through the page cache)."""
    import hashlib
    import game_size_frames
    by = {}
    for title, p in game_size_frames.recorded():
        by.setdefault(title, []).append(p)
    out = {}
    for title, paths in sorted(by.items()):
        shapes = {}
        for p in paths:
            img = cv2.imread(p, cv2.IMREAD_COLOR)
            shapes.setdefault(img.shape, []).append(p)
        out[title] = []
        for shape, group in sorted(shapes.items()):
            key = hashlib.sha256("\n".join(group).encode()).hexdigest()[:16]
            cache = os.path.join(common.WORK, "upscaler_game_size_%s.npy" % key)
            if not os.path.exists(cache):
                tmp = cache + ".%d.tmp" % os.getpid()
                frames = np.lib.format.open_memmap(tmp, "w+", np.uint8, (len(group),) + shape)
                for i, p in enumerate(group):
                    frames[i] = cv2.imread(p, cv2.IMREAD_COLOR)
                frames.flush()
                del frames
                os.replace(tmp, cache)
            arr = np.load(cache, mmap_mode="r")
            out[title] += [arr[i] for i in range(len(arr))]
    return out


def validation_frames():
    """Held-out 960 x 540 frames as (kind, frame, title or None): each validation photo whole
    and as a 1080-line centre crop, game-like frames from seeds the training never draws, and
    frames of the held-out recorded titles."""
    _, val = common.photo_split()
    frames = []
    for p in val:
        img = common.load_bgr(p)
        frames.append(("photo", common.fit_frame(img, OUT_W, OUT_H), None))
        s = max(1080 / img.shape[0], OUT_W / img.shape[1])
        big = cv2.resize(img, (max(OUT_W, round(img.shape[1] * s)), max(OUT_H, round(img.shape[0] * s))),
                         interpolation=cv2.INTER_AREA)
        y0, x0 = (big.shape[0] - OUT_H) // 2, (big.shape[1] - OUT_W) // 2
        frames.append(("photo", np.ascontiguousarray(big[y0:y0 + OUT_H, x0:x0 + OUT_W]), None))
    # A frame without detail (one flat colour) scores the same for every method and, its PSNR
    # being unbounded, would swamp the mean.
    frames = [f for f in frames if f[1].std() > 2.0]
    rng = np.random.default_rng(987654321)
    for _ in range(24):
        img = common.game_scene(rng, OUT_W, OUT_H)
        common.draw_hud(rng, img)
        frames.append(("game", img, None))
    # Frames of the held-out recorded titles (the middle frame of every fourth triplet).
    for title, _, ft, _ in games.load_triplets("val", every=4):
        frames.append(("recorded", ft, title))
    return frames


# ----------------------------------------------------------------------------- train

def train(args):
    import torch
    common.setup_torch(args.threads, args.seed)
    os.makedirs(args.work, exist_ok=True)
    model = build_model(args)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    ckpt_path = os.path.join(args.work, "last.pt")
    state, step, elapsed = common.resume("upscaler", ckpt_path, arch(args), model, opt)
    if state is None and args.init:
        model.load_state_dict(widened_skip(common.load_checkpoint(args.init)["model"], model))
        common.log("upscaler: starting from the weights in " + args.init)
    if state is None and args.init_onnx:
        model.load_state_dict(common.onnx_state_dict(args.init_onnx, model))
        common.log("upscaler: starting from the weights of " + args.init_onnx)
    if state is None and args.grow_onnx:
        model.load_state_dict(grown_state(args.grow_onnx, model))
        common.log("upscaler: starting from %s with one hidden layer more" % args.grow_onnx)
    data = Data(args.seed + step, args.game_share, args.game_size_share)
    run = common.TrainingRun("upscaler", args, model, opt, ckpt_path, arch(args), step, elapsed,
                             log_every=500, save_every=500)
    while run.going():
        x, y = data.batch(args.batch, args.patch)
        x, y = torch.from_numpy(x), torch.from_numpy(y)
        out = model(x)
        run.optimise((out - y).abs().mean() if args.loss == "l1" else ((out - y) ** 2).mean())
        if run.step % 200 == 0:
            data.refresh()
    run.finish()


def arch(args):
    return {"widths": args.widths, "k1": args.k1, "k_last": args.k_last, "skip_k": args.skip_k}


# ----------------------------------------------------------------------------- export

def export(args):
    import torch
    import onnx
    common.setup_torch(args.threads, args.seed)
    model = build_model(args)
    state = common.load_checkpoint(os.path.join(args.work, "last.pt"))
    if state is None:
        sys.exit("no checkpoint in " + args.work)
    model.load_state_dict(state["model"])
    model.eval()

    x = torch.rand(1, 3, IN_H, IN_W)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    torch.onnx.export(model, x, args.out, opset_version=17, input_names=["lr_rgb"],
                      output_names=["sr_rgb"], do_constant_folding=True)
    import gpu_safe_convs
    m = onnx.load(args.out)
    gpu_safe_convs.make_safe(m)  # unchanged unless a convolution needs it
    inline_shared_weights(m)
    onnx.checker.check_model(m)
    onnx.save(m, args.out)
    nparams = sum(p.numel() for p in model.parameters())
    common.log("upscaler exported to %s (%d parameters, %.1f KB)"
               % (args.out, nparams, os.path.getsize(args.out) / 1024))


def inline_shared_weights(m):
    """The exporter shares equal weights (two biases that are both still zero) through an
    Identity node; each user gets its own copy instead, so the graph holds only the operators
    that work on a picture of any size (derive_phase_upscaler.py checks that)."""
    from onnx import numpy_helper
    inits = {i.name: i for i in m.graph.initializer}
    for node in [n for n in m.graph.node if n.op_type == "Identity" and n.input[0] in inits]:
        copy = numpy_helper.from_array(numpy_helper.to_array(inits[node.input[0]]), node.output[0])
        m.graph.initializer.append(copy)
        m.graph.node.remove(node)


# ----------------------------------------------------------------------------- eval

def evaluate(args):
    frames = validation_frames()
    server = common.OrtServer(args.out, [(1, 3, OUT_H, OUT_W)], threads=args.threads)
    rows = {}
    val_titles = games.titles("val")
    first_two = "+".join(val_titles[:2])  # the titles the quality targets were set on
    for kind, hr, title in frames:
        keys = [kind, "all"]
        if title:
            keys += [title] + ([first_two] if title in val_titles[:2] else [])
        lr = cv2.resize(hr, (IN_W, IN_H), interpolation=cv2.INTER_AREA)
        outs = {
            "INTER_CUBIC": cv2.resize(lr, (OUT_W, OUT_H), interpolation=cv2.INTER_CUBIC),
            "INTER_LANCZOS4": cv2.resize(lr, (OUT_W, OUT_H), interpolation=cv2.INTER_LANCZOS4),
            "model": common.tensor_to_bgr(server.run([common.bgr_to_tensor(lr)])[0]),
        }
        for name, img in outs.items():
            for k in keys:
                rows.setdefault((name, k), []).append((common.psnr(img, hr), common.ssim(img, hr)))
    server.close()
    speed = common.ort_bench(args.out, threads=2, runs=50)
    kinds = ("photo", "game", "recorded", "all")
    counts = {k: sum(1 for f in frames if f[0] == k or k == "all") for k in kinds}
    print("Upscaler, held-out frames (960x540 -> INTER_AREA 480x270 -> x2), PSNR dB / SSIM")
    print("  photo frames: %d, game-like frames: %d, recorded game frames (%s): %d"
          % (counts["photo"], counts["game"], ", ".join(games.titles("val")), counts["recorded"]))
    print("| method | photo PSNR | photo SSIM | game-like PSNR | game-like SSIM | recorded PSNR | recorded SSIM | all PSNR | all SSIM |")
    print("|---|---|---|---|---|---|---|---|---|")
    result = {}
    for name in ("INTER_CUBIC", "INTER_LANCZOS4", "model"):
        cells = []
        for k in kinds:
            if (name, k) not in rows:  # no frames of that kind (no held-out title recorded)
                cells += ["-", "-"]
                continue
            v = np.array(rows[(name, k)])
            cells += ["%.2f" % v[:, 0].mean(), "%.4f" % v[:, 1].mean()]
            result["%s/%s" % (name, k)] = [float(v[:, 0].mean()), float(v[:, 1].mean())]
        print("| %s | %s |" % (name, " | ".join(cells)))
    gain_c = result["model/all"][0] - result["INTER_CUBIC/all"][0]
    gain_l = result["model/all"][0] - result["INTER_LANCZOS4/all"][0]
    print("model vs INTER_CUBIC: %+.2f dB, vs INTER_LANCZOS4: %+.2f dB (all frames)" % (gain_c, gain_l))
    if "model/recorded" in result:
        print("recorded games: model vs INTER_CUBIC %+.2f dB, vs INTER_LANCZOS4 %+.2f dB"
              % (result["model/recorded"][0] - result["INTER_CUBIC/recorded"][0],
                 result["model/recorded"][0] - result["INTER_LANCZOS4/recorded"][0]))
    for k in val_titles + ([first_two] if len(val_titles) > 2 else []):
        if ("model", k) not in rows:
            continue
        m = {name: float(np.mean(np.array(rows[(name, k)])[:, 0])) for name in ("INTER_CUBIC", "INTER_LANCZOS4", "model")}
        print("recorded, %s (%d frames): model vs INTER_CUBIC %+.2f dB, vs INTER_LANCZOS4 %+.2f dB"
              % (k, len(rows[("model", k)]), m["model"] - m["INTER_CUBIC"], m["model"] - m["INTER_LANCZOS4"]))
        result["model/" + k] = [m["model"], m["model"] - m["INTER_CUBIC"], m["model"] - m["INTER_LANCZOS4"]]
    print("speed (ONNX Runtime CPU, 2 intra-op threads, 50 runs): median %.2f ms, min %.2f ms"
          % (speed["median_ms"], speed["min_ms"]))
    result["speed"] = speed
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.work, "eval.json"), "w") as f:
        json.dump(result, f, indent=1)


def main():
    ap = common.model_command_line(__doc__, "upscaler", OUT_NAME, steps=12000, minutes=50.0, batch=32, lr=2e-3)
    ap.add_argument("--patch", type=int, default=96, help="high-resolution crop size (even)")
    ap.add_argument("--loss", choices=["l1", "mse"], default="mse",
                    help="mse optimises PSNR directly; l1 converges faster from scratch")
    ap.add_argument("--init", default="", help="checkpoint whose weights start the training")
    ap.add_argument("--game-share", type=float, default=0.5,
                    help="share of crops cut from the recorded game frames")
    ap.add_argument("--game-size-share", type=float, default=0.0,
                    help="share of crops cut from the training titles' frames rendered at the screen's "
                         "size (game_size_frames.py), reduced to half as the game-size path sees them")
    ap.add_argument("--widths", type=lambda v: [int(x) for x in v.split(",") if x], default=[16],
                    help="channels of the hidden layers, e.g. 16 or 24,16")
    ap.add_argument("--k1", type=int, default=3, help="kernel size of the first layer")
    ap.add_argument("--k-last", type=int, default=3, help="kernel size of the last body layer")
    ap.add_argument("--grow-onnx", default="",
                    help="model file of this network without its last hidden layer (and with a 3x3 "
                         "last layer) that starts the training exactly (needs --k-last 1)")
    ap.add_argument("--skip-k", type=int, default=3, help="kernel size of the linear skip")
    common.run_model_command(ap.parse_args(), train, export, evaluate)


if __name__ == "__main__":
    main()
