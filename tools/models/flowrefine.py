#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The hybrid flow: OpenCV's DIS optical flow (the program's fine setting, both directions) gives the
backward flows of the frame at time t, and a small network refines them and learns the blend
mask (where a point is seen in one frame only), at 320 x 192.

    /usr/bin/python3 tools/models/flowrefine.py all     # train, export, evaluate
    /usr/bin/python3 tools/models/flowrefine.py train | export | eval | bench

The network's inputs are `flow_init`, the flows the program's DIS backend derives at t (the
same formula as core/flow_dis.cpp), the timestep plane, and `warp0` and `warp1`, both 8-bit
frames warped by those flows with the program's own warp (bilinear, replicated border) and
converted like any frame: the runtime's GridSample is slow on the CPU (two calls took longer
than all convolutions), the program's warp is not. Its outputs keep the flow model's contract
(`flow` 1 x 4, `mask` 1 x 1). It starts as the identity (DIS flows, mask
1 - t) and is trained on recorded game triplets of the training titles through exactly the
program's warp and blend against the true middle frame. Seeded; resumes from
tools/models/work/flowrefine/last.pt.
"""

import argparse
import json
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import games  # noqa: E402

OUT_NAME = "flow_refine_320x192.onnx"
W, H = 320, 192
FLOW_SCALE = 1.0 / 16.0  # flows in pixels -> the network's input range
DIS = {"ultrafast": cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST, "fast": cv2.DISOPTICAL_FLOW_PRESET_FAST,
       "medium": cv2.DISOPTICAL_FLOW_PRESET_MEDIUM, "fine": None}
# Patch strides of "fine" (as core/flow_dis.cpp), and of the settings the evaluation can add
# (--dis-extra): every 4 and every 6 pixels (the latter fine's earlier stride).
FINE_STRIDES = {"fine": 5, "fine stride 4": 4, "fine stride 6": 6}


def make_dis(preset):
    """OpenCV's presets, and "fine" as core/flow_dis.cpp makes it: ultrafast with its finest
    scale one level finer (1) (FINE_STRIDES: its patch strides)."""
    if preset not in FINE_STRIDES:
        return cv2.DISOpticalFlow_create(DIS[preset])
    dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST)
    dis.setFinestScale(1)
    dis.setPatchStride(FINE_STRIDES[preset])
    return dis


def dis_pair(f0, f1, preset="ultrafast"):
    """The program's DIS backend's two estimates on the grey frames: the flows 0 -> 1 and
    1 -> 0 at every pixel of the frame grid (4 x h x w: F01 x, y, F10 x, y)."""
    dis = make_dis(preset)
    g0, g1 = cv2.cvtColor(f0, cv2.COLOR_BGR2GRAY), cv2.cvtColor(f1, cv2.COLOR_BGR2GRAY)
    f01 = dis.calc(g0, g1, None)
    f10 = dis.calc(g1, g0, None)
    return np.concatenate([f01.transpose(2, 0, 1), f10.transpose(2, 0, 1)]).astype(np.float32)


def flows_at(pair, t):
    """The backward flows of the frame at t from the two directions (as core/flow_dis.cpp):
    4 x h x w, planes 0-1 into frame 0, 2-3 into frame 1."""
    a, b, c, d = -(1 - t) * t, t * t, (1 - t) * (1 - t), -t * (1 - t)
    f01, f10 = pair[0:2], pair[2:4]
    return np.concatenate([a * f01 + b * f10, c * f01 + d * f10]).astype(np.float32)


def dis_init(f0, f1, t, preset="ultrafast"):
    """The program's DIS backend: flows 0 -> 1 and 1 -> 0 on the grey frames, combined into the
    backward flows of the frame at t (4 x h x w, planes 0-1 into frame 0, 2-3 into frame 1)."""
    return flows_at(dis_pair(f0, f1, preset), t)


def warp8(img, flow):
    """An 8-bit frame warped by a backward flow (2 x h x w) as the program warps: bilinear,
    replicated border, pixel centres at integer coordinates (cv::remap)."""
    h, w = flow.shape[-2:]
    gx, gy = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))
    return cv2.remap(img, gx + flow[0], gy + flow[1], cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)


def keep_static_still(l0, l1, flow, mask, t, tolerance=2, radius=1):
    """The program's static gate (core/static_gate.cpp): where the two frames differ by at most
    `tolerance` levels in every channel within `radius` pixels, no displacement and the whole
    weight on the nearer frame (frame 1 at t = 0.5)."""
    changed = (np.abs(l0.astype(np.int16) - l1.astype(np.int16)).max(axis=2) > tolerance).astype(np.uint8)
    k = 2 * radius + 1
    still = cv2.dilate(changed, np.ones((k, k), np.uint8)) == 0
    flow = np.array(flow, np.float32).reshape(4, *l0.shape[:2])
    mask = np.array(mask, np.float32).reshape(l0.shape[:2])
    flow[:, still] = 0.0
    mask[still] = 1.0 if t < 0.5 else 0.0
    return flow, mask


def build_model(args):
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    def conv(cin, cout, stride=1):
        return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1), nn.LeakyReLU(0.1, inplace=True))

    class Refine(nn.Module):
        """Both frames warped by the DIS flows (by the caller); their colours, photometric
        difference, the flows (and with `pair` the two DIS directions, whose disagreement
        marks motion edges and points seen in one frame only) and t go down to 1/2 and 1/4
        size, convolutions with a residual connection work at 1/4 (with `c3`, a 1/8 level adds
        its view of a larger neighbourhood), a sub-pixel step and the 1/2-size features give
        the corrections at 1/2 size, enlarged bilinearly. The flow corrections are scaled by 2t
        and 2(1 - t) (linear motion: exact at t = 0.5, the training timestep), and the mask
        logit is added to the prior logit(1 - t). Where the two warped frames agree within
        about a level over +-16 pixels the flow corrections are gated to zero (so identical
        frames keep the DIS flows, zero for them)."""

        def __init__(self, c1, c2, depth, c3=0, depth3=0, pair=False):
            super().__init__()
            self.pair = pair
            self.e1 = conv(12 + (4 if pair else 0), c1, 2)
            self.e2 = conv(c1, c2, 2)
            self.c3 = c3
            if c3:
                self.e3 = conv(c2, c3, 2)
                self.body3 = nn.Sequential(*[conv(c3, c3) for _ in range(depth3)])
                self.up3 = nn.Conv2d(c3, c2 * 4, 1)
                nn.init.zeros_(self.up3.weight)
                nn.init.zeros_(self.up3.bias)
            self.body = nn.Sequential(*[conv(c2, c2) for _ in range(depth)])
            self.up = nn.Conv2d(c2, 8 * 4, 3, 1, 1)
            self.head = nn.Conv2d(8 + c1, 5, 3, 1, 1)
            nn.init.normal_(self.head.weight, std=1e-3)
            nn.init.zeros_(self.head.bias)
            self.grids = {}

        def warp(self, img, flow):
            """The program's warp: bilinear, replicated border, pixel centres at integers
            (training only: the loss warps by the refined flows)."""
            h, w = int(img.shape[-2]), int(img.shape[-1])
            if (h, w) not in self.grids:
                ys, xs = torch.meshgrid(torch.arange(h, dtype=torch.float32), torch.arange(w, dtype=torch.float32),
                                        indexing="ij")
                k = torch.tensor([2.0 / (w - 1), 2.0 / (h - 1)]).view(1, 2, 1, 1)
                self.grids[(h, w)] = (torch.stack([xs, ys])[None] * k - 1.0, k)
            grid, k = self.grids[(h, w)]
            pos = grid + flow * k
            return F.grid_sample(img, pos.permute(0, 2, 3, 1), mode="bilinear", padding_mode="border",
                                 align_corners=True)

        def forward(self, warp0, warp1, timestep, flow_init, flow_pair=None):
            w0, w1 = warp0, warp1
            diff = (w0 - w1).abs().mean(1, keepdim=True)
            parts = [w0, w1, diff, flow_init * FLOW_SCALE, timestep]
            if self.pair:
                parts.append(flow_pair * FLOW_SCALE)
            e1 = self.e1(torch.cat(parts, 1))
            e2 = self.e2(e1)
            if self.c3:
                e3 = self.e3(e2)
                e2 = e2 + F.pixel_shuffle(self.up3(self.body3(e3) + e3), 2)
            b = self.body(e2) + e2
            u = F.leaky_relu(F.pixel_shuffle(self.up(b), 2), 0.1)
            out = self.head(torch.cat([u, e1], 1))
            change = F.max_pool2d(F.avg_pool2d(diff, 4), 9, 1, 4)
            gate = F.interpolate((change * 200.0).clamp(0.0, 1.0), scale_factor=2.0, mode="nearest")
            out = torch.cat([out[:, 0:4] * gate, out[:, 4:5]], 1)
            out = F.interpolate(out, scale_factor=2.0, mode="bilinear", align_corners=False)
            t = timestep.clamp(1e-3, 1.0 - 1e-3)
            flow = flow_init + torch.cat([out[:, 0:2] * (2.0 * t), out[:, 2:4] * (2.0 - 2.0 * t)], 1) / FLOW_SCALE
            mask = torch.sigmoid(out[:, 4:5] + torch.log((1.0 - t) / t))
            return flow, mask

    return Refine(args.c1, args.c2, args.depth, args.c3, args.depth3, args.pair)


def arch(args):
    name = "refine-%d-%d-%d" % (args.c1, args.c2, args.depth)
    if args.c3:
        name += "-l3-%d-%d" % (args.c3, args.depth3)
    return name + ("-pair" if args.pair else "")


def input_names(args):
    return ["warp0", "warp1", "timestep", "flow_init"] + (["flow_pair"] if args.pair else [])


def example_inputs(args, w=W, h=H):
    import torch
    x = [torch.rand(1, 3, h, w), torch.rand(1, 3, h, w), torch.full((1, 1, h, w), 0.5), torch.zeros(1, 4, h, w)]
    return tuple(x + ([torch.zeros(1, 4, h, w)] if args.pair else []))


def count_macs(model, args):
    import torch
    total = [0]

    def hook(m, inp, out):
        k = m.weight.shape[1] * m.weight.shape[2] * m.weight.shape[3]
        total[0] += int(out.numel() * k)

    hs = [m.register_forward_hook(hook) for m in model.modules() if isinstance(m, torch.nn.Conv2d)]
    with torch.no_grad():
        model(*example_inputs(args))
    for h in hs:
        h.remove()
    return total[0]


# ----------------------------------------------------------------------------- data

def split_triplets(val_sessions, limit=0):
    """The training titles' recorded triplets, split by session: (training, validation). The
    sessions numbered in `val_sessions` (e.g. "10,11") are the validation split, which never
    reaches training; it tells whether the refinement improves on its DIS input on these
    titles before the held-out titles are looked at."""
    held = {"s%d" % int(v) for v in val_sessions.split(",") if v.strip()}
    train, val = [], []
    for title, paths in games.triplets("train"):
        (val if os.path.basename(os.path.dirname(paths[0])) in held else train).append((title, paths))
    if limit:
        train = train[:limit]
    return train, val


FULL_W, FULL_H = 960, 540  # the recorded frames, the size the program shows


class GameBatches:
    """Seeded random batches of recorded triplets: the whole frame reduced to 320 x 192 (as the
    program does) or, without `full`, also to 480 x 288 (larger motion, more detail); played
    forwards or backwards and mirrored at random; t = 0.5. The DIS flows and warps are computed
    on the whole reduced frame, as the program computes them, and then a random crop of the
    given size (w, h) is taken from all of them (the network is convolutional; smaller crops
    make more steps within the time). With `full`, every batch also holds the same crop of the
    960 x 540 frames (its top at a multiple of 16 rows of the reduced frame, which is a whole
    row of the full frame: 16 x 540 / 192 = 45), for the loss of the frame as the program shows
    it."""

    def __init__(self, trip, batch, seed, crop=(W, H), preset="ultrafast", full=False):
        self.small, self.large, self.full = [], [], []
        for _, paths in trip:
            imgs = [cv2.imread(p, cv2.IMREAD_COLOR) for p in paths]
            if full:
                self.full.append(np.stack(imgs))
            else:
                self.small.append(np.stack([cv2.resize(i, (W, H), interpolation=cv2.INTER_AREA) for i in imgs]))
                self.large.append(np.stack([cv2.resize(i, (480, 288), interpolation=cv2.INTER_AREA) for i in imgs]))
        self.count = len(trip)
        self.batch = batch
        self.crop = crop
        self.preset = preset
        self.rng = np.random.default_rng(seed)
        self.ahead = None

    def next(self):
        """The next batch; the one after it is made meanwhile on a second thread (DIS and the
        warps run in OpenCV without the interpreter lock, beside torch's step). The batches
        are drawn in the same order as without it, so a seed gives the same training."""
        import concurrent.futures
        if self.ahead is None:
            self.pool = concurrent.futures.ThreadPoolExecutor(1)
            self.ahead = self.pool.submit(self._make)
        out = self.ahead.result()
        self.ahead = self.pool.submit(self._make)
        return out

    def _make(self):
        import torch
        cols = [[] for _ in range(10 if self.full else 7)]
        cw, ch = self.crop
        for i in self.rng.choice(self.count, self.batch, replace=False):
            if self.full:
                fr = self.full[i]
            else:
                fr = self.small[i] if self.rng.random() < 0.5 else self.large[i]
            f0, ft, f1 = fr[0], fr[1], fr[2]
            if self.rng.random() < 0.5:
                f0, f1 = f1, f0
            if self.rng.random() < 0.5:
                f0, ft, f1 = (np.ascontiguousarray(a[:, ::-1]) for a in (f0, ft, f1))
            if self.full:
                big = [f0, ft, f1]
                f0, ft, f1 = (cv2.resize(a, (W, H), interpolation=cv2.INTER_AREA) for a in big)
            pair = dis_pair(f0, f1, self.preset)
            init = flows_at(pair, 0.5)
            w0, w1 = warp8(f0, init[0:2]), warp8(f1, init[2:4])
            if self.full:
                y = 16 * self.rng.integers(0, (f0.shape[0] - ch) // 16 + 1)
            else:
                y = self.rng.integers(0, f0.shape[0] - ch + 1)
            x = self.rng.integers(0, f0.shape[1] - cw + 1)
            parts = [f0, ft, f1, w0, w1, init, pair]
            for col, a in zip(cols, parts):
                col.append(np.ascontiguousarray(a[y:y + ch, x:x + cw] if a.ndim == 3 and a.shape[2] == 3
                                                else a[:, y:y + ch, x:x + cw]))
            if self.full:
                sx, sy = FULL_W // W, FULL_H / H
                y0, h0 = int(round(y * sy)), int(round(ch * sy))
                for col, a in zip(cols[7:], big):
                    col.append(np.ascontiguousarray(a[y0:y0 + h0, sx * x:sx * (x + cw)]))
        to_t = lambda xs: torch.from_numpy(np.stack(xs)[..., ::-1].copy()).permute(0, 3, 1, 2).float() / 255.0
        return (tuple(to_t(c) for c in cols[:5]) + tuple(torch.from_numpy(np.stack(c)) for c in cols[5:7])
                + tuple(to_t(c) for c in cols[7:]))


class SplitScore:
    """The refinement against its DIS input on the validation split of the training titles,
    through the program's warp, blend and static gate, at 320 x 192 and at 960 x 540 as shown
    (flows and mask enlarged, the full frames warped); the DIS flows are computed once."""

    def __init__(self, trip, preset, every=1):
        self.items = []
        for _, paths in trip[::every]:
            full = [cv2.imread(p, cv2.IMREAD_COLOR) for p in paths]
            l0, lt, l1 = (cv2.resize(f, (W, H), interpolation=cv2.INTER_AREA) for f in full)
            pair = dis_pair(l0, l1, preset)
            init = flows_at(pair, 0.5)
            self.items.append((full, (l0, lt, l1), pair, init, warp8(l0, init[0:2]), warp8(l1, init[2:4])))
        halfm = np.full((H, W), 0.5, np.float32)
        self.dis = self._scores([keep_static_still(*small[::2], init, halfm, 0.5) for _, small, _, init, _, _ in
                                 self.items]) if self.items else (0.0, 0.0)

    def _scores(self, estimates):
        """Mean PSNR at 320 x 192 and at 960 x 540 of the frames made with the estimates."""
        p320, p960 = [], []
        for (full, (l0, lt, l1), _, _, _, _), (f, m) in zip(self.items, estimates):
            p320.append(common.psnr(common.reference_warp(l0, l1, f, m), lt))
            p960.append(common.psnr(common.warp_full(full[0], full[2], f, m), full[1]))
        return float(np.mean(p320)), float(np.mean(p960))

    def __call__(self, model):
        import torch
        half = torch.full((1, 1, H, W), 0.5)
        estimates = []
        model.eval()
        with torch.no_grad():
            for _, (l0, _, l1), pair, init, w0, w1 in self.items:
                flow, mask = model(torch.from_numpy(common.bgr_to_tensor(w0)), torch.from_numpy(common.bgr_to_tensor(w1)),
                                   half, torch.from_numpy(init[None]), torch.from_numpy(pair[None]))
                estimates.append(keep_static_still(l0, l1, flow.numpy(), mask.numpy(), 0.5))
        model.train()
        return self._scores(estimates)


def train(args):
    import torch
    import torch.nn.functional as F
    common.setup_torch(args.threads, args.seed)
    os.makedirs(args.work, exist_ok=True)
    model = build_model(args)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    ckpt_path = os.path.join(args.work, "last.pt")
    state, step, elapsed = common.resume("flowrefine", ckpt_path, arch(args), model, opt)
    if state is None and args.init_onnx:
        model.load_state_dict(common.onnx_state_dict(args.init_onnx, model))
        common.log("flowrefine: starting from the weights of " + args.init_onnx)
    trip, val = split_triplets(args.val_sessions, args.limit)
    crop = tuple(int(v) for v in args.crop.split("x"))
    batches = GameBatches(trip, args.batch, args.seed * 1000033 + step, crop, args.init_preset,
                          full=args.full_loss > 0)
    score = (SplitScore(val, args.init_preset, args.val_every_nth)
             if 0 < args.val_steps <= args.steps else None)
    common.log("flowrefine: %d training triplets, %d validation triplets (sessions %s); %s, %.1f MMAC"
               % (len(trip), len(val), args.val_sessions, arch(args), count_macs(model, args) / 1e6))
    best_path = os.path.join(args.work, "best.pt")
    best = common.load_checkpoint(best_path)
    best = best["gain"] if best is not None and best["arch"] == arch(args) and "gain" in best else -99.0
    if score is not None and score.items:
        common.log("flowrefine: validation split, DIS %s %.3f dB at 320 x 192, %.3f dB at 960 x 540"
                   % ((args.init_preset,) + score.dis))
    half = torch.full((args.batch, 1, crop[1], crop[0]), 0.5)
    frame_loss = common.charbonnier if args.loss == "charbonnier" else (lambda d: (d * d).mean())
    run = common.TrainingRun("flowrefine", args, model, opt, ckpt_path, arch(args), step, elapsed,
                             log_every=100, save_every=250)
    while run.going():
        batch = batches.next()
        f0, ft, f1, w0, w1, init, pair = batch[:7]
        flow, m = model(w0, w1, half, init, pair)
        gen = m * model.warp(f0, flow[:, 0:2]) + (1 - m) * model.warp(f1, flow[:, 2:4])
        loss = frame_loss(gen - ft)
        if args.full_loss > 0:
            # The frame as the program shows it: flows and mask enlarged bilinearly to the
            # 960 x 540 crop (displacements scaled by the size ratios), the full frames warped.
            b0, bt, b1 = batch[7:]
            size = tuple(bt.shape[-2:])
            k = torch.tensor([size[1] / crop[0], size[0] / crop[1]] * 2).view(1, 4, 1, 1)
            big = F.interpolate(flow, size=size, mode="bilinear", align_corners=False) * k
            bm = F.interpolate(m, size=size, mode="bilinear", align_corners=False)
            shown = bm * model.warp(b0, big[:, 0:2]) + (1 - bm) * model.warp(b1, big[:, 2:4])
            loss = loss + args.full_loss * frame_loss(shown - bt)
        run.optimise(loss)
        if score is not None and score.items and run.step % args.val_steps == 0:
            v320, v960 = score(model)
            common.log("flowrefine step %d: validation split %.3f dB at 320 x 192 (%+.3f vs DIS %s), %.3f dB at "
                       "960 x 540 (%+.3f)" % (run.step, v320, v320 - score.dis[0], args.init_preset, v960,
                                              v960 - score.dis[1]))
            # The checkpoint kept as best: the larger mean gain of the two sizes over DIS.
            v = 0.5 * (v320 - score.dis[0] + v960 - score.dis[1])
            if v > best:
                best = v
                common.save_checkpoint(best_path, model=model.state_dict(), step=run.step, gain=v, arch=arch(args))
    run.finish()


# ----------------------------------------------------------------------------- export

def export(args):
    import torch
    import onnx
    common.setup_torch(args.threads, args.seed)
    model = build_model(args)
    state = common.load_checkpoint(os.path.join(args.work, args.checkpoint + ".pt"))
    if state is None or state["arch"] != arch(args):
        sys.exit("no %s checkpoint of %s in %s" % (args.checkpoint, arch(args), args.work))
    model.load_state_dict(state["model"])
    model.eval()
    common.log("flowrefine: exporting the %s checkpoint (step %d)" % (args.checkpoint, state["step"]))
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    torch.onnx.export(model, example_inputs(args), args.out, opset_version=17,
                      input_names=input_names(args), output_names=["flow", "mask"],
                      do_constant_folding=True)
    # Convolutions with input channel counts that the WebGPU provider computes wrongly get
    # zero channels appended (the result is the same on every provider).
    import gpu_safe_convs
    m = onnx.load(args.out)
    gpu_safe_convs.make_safe(m)
    onnx.checker.check_model(m)
    onnx.save(m, args.out)
    nparams = sum(p.numel() for p in model.parameters())
    common.log("flow refinement exported to %s (%d parameters, %.1f MMAC, %.1f KB)"
               % (args.out, nparams, count_macs(model, args) / 1e6, os.path.getsize(args.out) / 1024))


# ----------------------------------------------------------------------------- eval

def evaluate(args):
    """The held-out recorded titles as the program shows them (as flownet.evaluate_games): every
    frame reduced to 480 x 270 and upscaled by the shipped upscaler, the upscaled frames reduced
    to 320 x 192 for the flow, the generated frame at 320 x 192 and at 960 x 540 (full-size warp
    of the upscaled frames), against the true middle frame through the same upscaler; static
    pixels (equal in both input frames) in brackets. DIS rows use the program's DIS formula and
    mask 0.5; the refinement row runs the exported file in ONNX Runtime; both go through the
    program's static gate, as the program runs every backend."""
    os.makedirs(args.work, exist_ok=True)
    scores = games.RecordedFlowScores(args.threads, every=args.every, role=args.eval_role)
    settings = list(DIS) + (["fine stride 4", "fine stride 6"] if args.dis_extra else [])
    server = common.OrtServer(args.out, [(1, 4, H, W), (1, 1, H, W)], threads=args.threads)
    half = np.full((1, 1, H, W), 0.5, np.float32)
    halfm = np.full((H, W), 0.5, np.float32)
    zero = np.zeros((4, H, W), np.float32)
    ms = {}

    def timed(name, fn):
        t0 = time.perf_counter()
        r = fn()
        ms.setdefault(name, []).append((time.perf_counter() - t0) * 1000)
        return r

    cv2.setNumThreads(1)
    for t in scores:
        l0, l1 = t.l0, t.l1
        flows = {"blend": (zero, halfm)}
        for p in settings:
            flows["DIS " + p] = (timed("DIS " + p, lambda: dis_init(l0, l1, 0.5, p)), halfm)
        pair = dis_pair(l0, l1, args.init_preset)
        init = flows_at(pair, 0.5)
        flow, mask = timed("refine network", lambda: server.run(
            [common.bgr_to_tensor(warp8(l0, init[0:2])), common.bgr_to_tensor(warp8(l1, init[2:4])), half,
             init[None]] + ([pair[None]] if args.pair else [])))
        flows["hybrid"] = (flow, mask)
        for name in list(flows):
            if name != "blend":
                flows[name] = keep_static_still(l0, l1, *flows[name], 0.5)
        scores.score(t, flows)
    server.close()
    names = ["repeat", "blend"] + ["DIS " + p for p in settings] + ["hybrid"]
    result = scores.table(names, "hybrid")
    bench = {n: common.ort_bench(args.out, threads=n, runs=50)["median_ms"] for n in (1, 2)}
    print("time per pair at 320x192, medians (loaded machine): refinement network %.2f / %.2f ms "
          "(1 / 2 threads, ort_runner bench); DIS both directions, 1 thread: %s"
          % (bench[1], bench[2], "; ".join("%s %.2f ms" % (p, np.median(ms["DIS " + p])) for p in settings)))
    result["refine_ms"] = bench
    result["dis_ms"] = {p: float(np.median(ms["DIS " + p])) for p in settings}
    with open(os.path.join(args.work, "eval_refine.json" if args.eval_role == "val" else "eval_refine_train.json"), "w") as f:
        json.dump(result, f, indent=1)


def main():
    ap = common.model_command_line(__doc__, "flowrefine", OUT_NAME, steps=20000, minutes=40.0, batch=8, lr=1e-3)
    ap.add_argument("--c1", type=int, default=16)
    ap.add_argument("--c2", type=int, default=24)
    ap.add_argument("--depth", type=int, default=2)
    ap.add_argument("--c3", type=int, default=0, help="channels of a 1/8-size level (0: none)")
    ap.add_argument("--depth3", type=int, default=1, help="convolutions at the 1/8-size level")
    ap.add_argument("--pair", action=argparse.BooleanOptionalAction, default=False,
                    help="the network also reads both DIS directions (input flow_pair, 1 x 4: F01, F10); "
                    "the program's HybridFlow does not give them (the shipped file has no such input)")
    ap.add_argument("--val-sessions", default="10,11",
                    help="sessions of the training titles kept out of training as their validation split")
    ap.add_argument("--val-steps", type=int, default=250, help="score the validation split every N steps (0: never)")
    ap.add_argument("--val-every-nth", type=int, default=2, help="score every N-th triplet of the validation split")
    ap.add_argument("--loss", default="charbonnier", choices=["charbonnier", "mse"],
                    help="training loss of the generated frame (PSNR follows the squared error)")
    ap.add_argument("--full-loss", type=float, default=0.0,
                    help="weight of the loss of the frame at 960 x 540 as the program shows it (the "
                    "flows enlarged, the full frames warped); 0: the 320 x 192 frame's loss only")
    ap.add_argument("--checkpoint", default="last", choices=["last", "best"],
                    help="export the last checkpoint or the one best on the validation split")
    ap.add_argument("--init-preset", default="fine", choices=sorted(DIS),
                    help="the DIS preset whose flows the network refines (the program's HybridFlow uses the same)")
    ap.add_argument("--crop", default="192x128", help="training crop WxH (multiples of 4)")
    ap.add_argument("--limit", type=int, default=0, help="use only the first N training triplets (tests)")
    ap.add_argument("--every", type=int, default=1, help="evaluate every N-th held-out triplet")
    ap.add_argument("--eval-role", default="val", choices=["val", "train"],
                    help="the titles eval scores: the held-out ones, or the training titles (to choose settings on)")
    ap.add_argument("--dis-extra", action="store_true",
                    help="eval also scores DIS fine with a patch every 4 and every 6 pixels")
    args = ap.parse_args()
    common.run_model_command(args, train, export, evaluate)


if __name__ == "__main__":
    main()
