#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The flow model: a small coarse-to-fine RIFE-style network at 320 x 192 that predicts, for the
frame at time t, the backward flows to frames 0 and 1 (pixels) and the blend weight of frame 0.

    /usr/bin/python3 tools/models/flownet.py all     # train, export, evaluate
    /usr/bin/python3 tools/models/flownet.py train | export | eval | bench

Training goes through exactly the program's warp (bilinear, replicated border, pixel centres at
integer coordinates) and blend, on rendered triplets with exact ground truth (triplets.py).
Seeded; resumes from tools/models/work/flow/last.pt.
"""

import json
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import games  # noqa: E402
import triplets  # noqa: E402

OUT_NAME = "rife_nano_s_flow_320x192.onnx"
W, H = 320, 192


def build_model(args):
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    def conv(cin, cout, stride=1):
        return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1), nn.LeakyReLU(0.1, inplace=True))

    def base_grid(h, w):
        """Pixel centres of an h x w image in grid_sample's normalised coordinates (1 x 2 x h x
        w), and the factors (1 x 2 x 1 x 1) that turn a displacement in pixels of that image into
        the same units."""
        ys, xs = torch.meshgrid(torch.arange(h, dtype=torch.float32),
                                torch.arange(w, dtype=torch.float32), indexing="ij")
        k = torch.tensor([2.0 / (w - 1), 2.0 / (h - 1)]).view(1, 2, 1, 1)
        return torch.stack([xs, ys])[None] * k - 1.0, k

    def warp(img, flow, grid, scale):
        """Bilinear backward warp with replicated border of img (at 1/scale resolution) by a flow
        given in full-resolution pixels; pixel centres at integer coordinates (align_corners)."""
        g, k = grid
        pos = g + flow * (k / scale)
        return F.grid_sample(img, pos.permute(0, 2, 3, 1), mode="bilinear", padding_mode="border",
                             align_corners=True)

    class Block(nn.Module):
        """A refinement level: a strided convolution halves the resolution of its input,
        convolutions with a residual connection work there, and sub-pixel outputs bring the
        result back to the input's resolution."""

        def __init__(self, cin, c, depth, nout):
            super().__init__()
            self.down = conv(cin, c, 2)
            self.body = nn.Sequential(*[conv(c, c) for _ in range(depth)])
            self.up = nn.Conv2d(c, nout * 4, 3, 1, 1)  # sub-pixel outputs, then depth-to-space
            nn.init.normal_(self.up.weight, std=1e-3)
            nn.init.zeros_(self.up.bias)

        def forward(self, x):
            x = self.down(x)
            return F.pixel_shuffle(self.up(self.body(x) + x), 2)

    def correlation(a, b, r):
        """Local cost volume: for every displacement d with |dx|, |dy| <= r, the mean over
        channels of a(x) * b(x + d); (2r + 1)^2 channels, zero outside b."""
        n, c, h, w = (int(v) for v in a.shape)  # fixed numbers in the exported graph
        k = 2 * r + 1
        if getattr(args, "fused_correlation", False):
            # Four nodes for the whole cost volume: a depthwise convolution with one-hot kernels
            # gathers every displaced copy of b (channel c * k * k + d), one product with a and one
            # channel mean. The runtime's per-node cost dominates at these sizes.
            onehot = torch.eye(k * k).view(k * k, 1, k, k).repeat(c, 1, 1, 1)
            shifted = F.conv2d(b, onehot, padding=r, groups=c).view(n, c, k * k, h, w)
            return (shifted * a.view(n, c, 1, h, w)).mean(1)
        # Training: one product per displacement, then a single channel mean (faster in torch).
        bp = F.pad(b, (r, r, r, r))
        prods = torch.cat([a * bp[:, :, dy:dy + h, dx:dx + w] for dy in range(k) for dx in range(k)], 1)
        return prods.view(n, k * k, c, h, w).mean(2)

    def soft_argmax(cost, beta, disp):
        """Expected displacement under exp(beta * cost), cost being a cosine similarity in
        [-1, 1] (so the exponentials stay finite). Written without Softmax: the runtime's
        Softmax over the channel axis transposes the tensor twice."""
        e = torch.exp(cost * beta.clamp(1.0, 60.0))
        total = e.sum(1, keepdim=True)
        return torch.cat([(e * disp[0]).sum(1, keepdim=True), (e * disp[1]).sum(1, keepdim=True)], 1) / total

    class MotionBlock(nn.Module):
        """Coarsest level at 1/8: features of both frames (local contrast of the image plus
        learned channels, normalised per pixel), their cost volume over +-r pixels (+-8r at full
        resolution), a soft arg-max over it as the first motion estimate, and convolutions that
        correct it and predict the mask; outputs at 1/4 through depth-to-space."""

        def __init__(self, cf, c, depth, r, nout):
            super().__init__()
            self.r = r
            k = 2 * r + 1
            self.enc = nn.Sequential(conv(3, cf, 2), nn.Conv2d(cf, cf, 3, 1, 1))
            self.inp = conv(k * k + 2 * (cf + 3) + 2 + 1, c)
            self.body = nn.Sequential(*[conv(c, c) for _ in range(depth)])
            self.up = nn.Conv2d(c, nout * 4, 3, 1, 1)
            nn.init.normal_(self.up.weight, std=1e-3)
            nn.init.zeros_(self.up.bias)
            self.beta = nn.Parameter(torch.tensor(20.0))  # sharpness of the soft arg-max
            d = torch.arange(-r, r + 1, dtype=torch.float32) * 8.0  # full-resolution pixels
            dy, dx = torch.meshgrid(d, d, indexing="ij")
            self.register_buffer("disp", torch.stack([dx.reshape(-1), dy.reshape(-1)])[:, None, :, None, None].contiguous(),
                                 persistent=False)

        def features(self, img4, img8):
            contrast = img8 - F.avg_pool2d(img8, 3, 1, 1, count_include_pad=False)
            f = torch.cat([contrast * 8.0, self.enc(img4)], 1)
            return f * torch.rsqrt(f.pow(2).sum(1, keepdim=True) + 1e-6)

        def forward(self, i0, i1, t8):
            a = self.features(i0, F.avg_pool2d(i0, 2))
            b = self.features(i1, F.avg_pool2d(i1, 2))
            cost = correlation(a, b, self.r) * a.shape[1]  # cosine similarity per displacement
            v0 = soft_argmax(cost, self.beta, self.disp)  # displacement frame 0 -> 1, at frame 0
            x = self.inp(torch.cat([cost, a, b, v0 * 0.125, t8], 1))
            o = F.pixel_shuffle(self.up(self.body(x) + x), 2)
            v0 = F.interpolate(v0, scale_factor=2.0, mode="bilinear", align_corners=False)
            return torch.cat([o[:, 0:2] + v0 / 8.0, o[:, 2:]], 1)

    class Matcher(nn.Module):
        """Symmetric matching of the two frames warped to time t: the cost volume of their
        local-contrast features over +-r pixels and its soft arg-max, the displacement that
        remains from warped frame 0 to warped frame 1 (in pixels of this level). Flat regions
        give a spread-out soft max and so no correction."""

        def __init__(self, r):
            super().__init__()
            self.r = r
            self.beta = nn.Parameter(torch.tensor(20.0))
            d = torch.arange(-r, r + 1, dtype=torch.float32)
            dy, dx = torch.meshgrid(d, d, indexing="ij")
            self.register_buffer("disp", torch.stack([dx.reshape(-1), dy.reshape(-1)])[:, None, :, None, None].contiguous(),
                                 persistent=False)

        def forward(self, w0, w1):
            def feat(x):
                c = x - F.avg_pool2d(F.pad(x, (1, 1, 1, 1), mode="replicate"), 3, 1)
                return c * torch.rsqrt(c.pow(2).sum(1, keepdim=True) + 1e-4)
            cost = correlation(feat(w0), feat(w1), self.r) * 3.0
            return cost, soft_argmax(cost, self.beta, self.disp)

    def corrected(flow, d, t, scale):
        """Flows after the remaining displacement d (pixels at 1/scale) between the warped
        frames is split between them by t."""
        v = d * scale
        return torch.cat([flow[:, 0:2] - t * v, flow[:, 2:4] + (1.0 - t) * v], 1)

    class FlowNet(nn.Module):
        def __init__(self, c0, c1, c2, depth):
            super().__init__()
            self.block0 = MotionBlock(8, c0, depth, 3, 3)  # 1/8: motion + mask
            self.match1 = Matcher(2)
            self.block1 = Block(3 + 3 + 1 + 4 + 1 + 25, c1, depth, 5)   # at 1/8 from 1/4 warps
            self.match2 = Matcher(1)
            self.block2 = Block(3 + 3 + 1 + 4 + 1 + 9, c2, max(1, depth - 1), 5)  # 1/4 from 1/2
            self.grid4 = base_grid(H // 4, W // 4)
            self.grid2 = base_grid(H // 2, W // 2)

        def forward(self, img0, img1, timestep, stages=False):
            t = timestep
            i0_2, i1_2, t2 = F.avg_pool2d(img0, 2), F.avg_pool2d(img1, 2), F.avg_pool2d(t, 2)
            i0_4, i1_4, t4 = F.avg_pool2d(i0_2, 2), F.avg_pool2d(i1_2, 2), F.avg_pool2d(t2, 2)
            tc = t4.clamp(0.02, 0.98)
            prior = torch.log(1.0 - tc) - torch.log(tc)  # logit of 1 - t
            # Block 0: one motion field v (frame 0 -> 1, full-resolution pixels) at the frame
            # at t; linear motion gives the flows -t v and (1 - t) v.
            o = self.block0(i0_4, i1_4, F.avg_pool2d(t4, 2))
            v = o[:, 0:2] * 8.0
            flow = torch.cat([-t4 * v, (1.0 - t4) * v], 1)
            logit = o[:, 2:3] + prior
            outs = [(flow, logit)]
            # Block 1: frames warped to t at 1/4 resolution, matched against each other, then a
            # learned residual.
            w0 = warp(i0_4, flow[:, 0:2], self.grid4, 4.0)
            w1 = warp(i1_4, flow[:, 2:4], self.grid4, 4.0)
            cost, d = self.match1(w0, w1)
            flow = corrected(flow, d, t4, 4.0)
            o = self.block1(torch.cat([w0, w1, t4, flow * 0.125, logit, cost], 1))
            flow = flow + o[:, 0:4] * 4.0
            logit = logit + o[:, 4:5]
            outs.append((flow, logit))
            # Block 2: the same at 1/2 resolution.
            flow2 = F.interpolate(flow, scale_factor=2.0, mode="bilinear", align_corners=False)
            logit2 = F.interpolate(logit, scale_factor=2.0, mode="bilinear", align_corners=False)
            w0 = warp(i0_2, flow2[:, 0:2], self.grid2, 2.0)
            w1 = warp(i1_2, flow2[:, 2:4], self.grid2, 2.0)
            cost, d = self.match2(w0, w1)
            flow2 = corrected(flow2, d, t2, 2.0)
            o = self.block2(torch.cat([w0, w1, t2, flow2 * 0.125, logit2, cost], 1))
            flow2 = flow2 + o[:, 0:4] * 2.0
            logit2 = logit2 + o[:, 4:5]
            # Where neither frame changed within +-16 pixels, any displacement can only blur:
            # the flow is gated to zero there (and is exactly zero for identical frames).
            diff = F.max_pool2d((i0_4 - i1_4).abs().mean(1, keepdim=True), 9, 1, 4)
            gate = (diff * 200.0).clamp(max=1.0)
            flow2 = flow2 * F.interpolate(gate, scale_factor=2.0, mode="nearest")
            flow = F.interpolate(flow2, size=(H, W), mode="bilinear", align_corners=False)
            logit = F.interpolate(logit2, size=(H, W), mode="bilinear", align_corners=False)
            r = int(getattr(args, "fine_gate", 0))
            if r > 0:
                # Pixels whose neighbourhood (+-r) is the same in both frames (a GUI panel, a
                # HUD, text) keep still: with both frames equal there, zero flow gives exactly
                # what plain blending gives, whatever the coarse levels estimated nearby.
                near = F.max_pool2d((img0 - img1).abs().mean(1, keepdim=True), 2 * r + 1, 1, r)
                flow = flow * (near * 127.5).clamp(max=1.0)
            if stages:  # (flow, mask logit, resolution divisor) of every stage
                return [(outs[0][0], outs[0][1], 4), (outs[1][0], outs[1][1], 4), (flow, logit, 1)]
            return flow, torch.sigmoid(logit)

    model = FlowNet(args.c0, args.c1, args.c2, args.depth)
    grids = {s: base_grid(H // s, W // s) for s in (1, 2, 4)}
    model.warp_at = lambda img, flow, s: warp(img, flow, grids[s], float(s))
    return model


def arch(args):
    return {"c0": args.c0, "c1": args.c1, "c2": args.c2, "depth": args.depth}  # fine_gate has no weights


def count_macs(model):
    """Multiply-accumulates of the convolutions for one 320 x 192 run."""
    import torch
    total = [0]

    def hook(m, inp, out):
        if isinstance(m, torch.nn.Conv2d):
            total[0] += out.numel() * m.in_channels * m.kernel_size[0] * m.kernel_size[1] // m.groups
        elif isinstance(m, torch.nn.ConvTranspose2d):
            total[0] += inp[0].numel() * m.out_channels * m.kernel_size[0] * m.kernel_size[1]

    hs = [m.register_forward_hook(hook) for m in model.modules()
          if isinstance(m, (torch.nn.Conv2d, torch.nn.ConvTranspose2d))]
    with torch.no_grad():
        model(torch.rand(1, 3, H, W), torch.rand(1, 3, H, W), torch.full((1, 1, H, W), 0.5))
    for h in hs:
        h.remove()
    return total[0]


# ----------------------------------------------------------------------------- data

class TripletBatches:
    """Seeded random batches from the rendered training cache, each triplet played forwards or
    backwards and mirrored at random."""

    def __init__(self, cache, batch, seed):
        self.c = cache
        self.n = len(cache["t"])
        self.batch = batch
        self.rng = np.random.default_rng(seed)

    def next(self):
        import torch
        idx = np.sort(self.rng.choice(self.n, self.batch, replace=False))
        fr = torch.from_numpy(self.c["frames"][idx][..., ::-1].copy()).permute(0, 1, 4, 2, 3).float() / 255.0
        t = torch.from_numpy(self.c["t"][idx].copy())
        flow4 = torch.from_numpy(self.c["flow4"][idx].astype(np.float32))
        mask = torch.from_numpy(self.c["mask"][idx].astype(np.float32) / 255.0)[:, None]
        f0, ft, f1 = fr[:, 0], fr[:, 1], fr[:, 2]
        rev = torch.from_numpy(self.rng.random(self.batch) < 0.5)
        r4 = rev[:, None, None, None]
        f0, f1 = torch.where(r4, f1, f0), torch.where(r4, f0, f1)
        t = torch.where(rev[:, None], 1.0 - t, t)
        flow4 = torch.where(r4, flow4[:, [2, 3, 0, 1]], flow4)
        mask = torch.where(r4, 1.0 - mask, mask)
        flip = torch.from_numpy(self.rng.random(self.batch) < 0.5)[:, None, None, None]
        sign = torch.tensor([-1.0, 1.0, -1.0, 1.0])[None, :, None, None]
        f0, ft, f1, mask = [torch.where(flip, x.flip(-1), x) for x in (f0, ft, f1, mask)]
        flow4 = torch.where(flip, flow4.flip(-1) * sign, flow4)
        return f0, ft, f1, t, flow4, mask


class GameBatches:
    """Seeded random batches of recorded game triplets (training titles) at 320 x 192, played
    forwards or backwards and mirrored at random; t = 0.5 and no ground-truth flow."""

    def __init__(self, batch, seed):
        self.frames = np.stack([np.stack(x[1:]) for x in games.load_triplets("train", (W, H))])
        self.batch = batch
        self.rng = np.random.default_rng(seed)

    def next(self):
        import torch
        idx = np.sort(self.rng.choice(len(self.frames), self.batch, replace=False))
        fr = torch.from_numpy(self.frames[idx][..., ::-1].copy()).permute(0, 1, 4, 2, 3).float() / 255.0
        f0, ft, f1 = fr[:, 0], fr[:, 1], fr[:, 2]
        rev = torch.from_numpy(self.rng.random(self.batch) < 0.5)[:, None, None, None]
        f0, f1 = torch.where(rev, f1, f0), torch.where(rev, f0, f1)
        flip = torch.from_numpy(self.rng.random(self.batch) < 0.5)[:, None, None, None]
        f0, ft, f1 = [torch.where(flip, x.flip(-1), x) for x in (f0, ft, f1)]
        return f0, ft, f1, torch.full((self.batch, 1), 0.5)


def validation_triplets(n=160):
    """Held-out triplets: validation photos and game scenes from seeds training never draws.
    The first half at t = 0.5 (the program's timestep), the rest at random t."""
    cache = os.path.join(common.WORK, "flow_val_%d.npz" % n)
    if os.path.exists(cache):
        with np.load(cache) as d:
            arrays = [d[k] for k in ("f0", "ft", "f1", "t", "flow", "mask")]
        return [tuple(a[i] for a in arrays) for i in range(n)]
    _, val = common.photo_split()
    photos = triplets.load_photos(val)
    rng = np.random.default_rng(424242)
    out = []
    for i in range(n):
        out.append(triplets.make_triplet(rng, photos, t=0.5 if i < n // 2 else None,
                                         static=(i % 20 == 19)))
    np.savez_compressed(cache, **{k: np.array([o[j] for o in out])
                                 for j, k in enumerate(("f0", "ft", "f1", "t", "flow", "mask"))})
    return out


# ----------------------------------------------------------------------------- train

def train(args):
    import torch
    import torch.nn.functional as F
    common.setup_torch(args.threads, args.seed)
    os.makedirs(args.work, exist_ok=True)
    train_photos, _ = common.photo_split()
    cache = triplets.build_cache(os.path.join(args.cache_dir, "flow_cache_%d" % args.cache), args.cache,
                                 args.seed, train_photos, max(1, args.workers))
    model = build_model(args)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    ckpt_path = os.path.join(args.work, "last.pt")
    state, step, elapsed = common.resume("flow", ckpt_path, arch(args), model, opt)
    if state is None and args.init_onnx:
        model.load_state_dict(common.onnx_state_dict(args.init_onnx, model))
        common.log("flow: starting from the weights of " + args.init_onnx)
    batches = TripletBatches(cache, args.batch, args.seed * 1000003 + step)
    game_batches = GameBatches(args.batch, args.seed * 1000033 + step) if args.game_share > 0 else None
    game_rng = np.random.default_rng(args.seed * 7919 + step)
    run = common.TrainingRun("flow", args, model, opt, ckpt_path, arch(args), step, elapsed,
                             log_every=200, save_every=500)
    stage_w = (0.25, 0.5, 1.0)
    while run.going():
        # Recorded game triplets have no ground-truth flow: the photometric loss alone.
        from_game = game_batches is not None and game_rng.random() < args.game_share
        if from_game:
            f0, ft, f1, t = game_batches.next()
            gt_flow4, gt_mask, sup = torch.zeros(args.batch, 4, H // 4, W // 4), torch.zeros(args.batch, 1, H, W), 0.0
        else:
            f0, ft, f1, t, gt_flow4, gt_mask = batches.next()
            sup = 1.0
        tp = t[:, :, None, None].expand(-1, 1, H, W)
        loss = 0.0
        for wgt, (flow, logit, s) in zip(stage_w, model(f0, f1, tp, stages=True)):
            a0, a1, at = (f0, f1, ft) if s == 1 else (F.avg_pool2d(x, s) for x in (f0, f1, ft))
            gm = gt_mask if s == 1 else F.avg_pool2d(gt_mask, s)
            m = torch.sigmoid(logit)
            gen = m * model.warp_at(a0, flow[:, 0:2], s) + (1 - m) * model.warp_at(a1, flow[:, 2:4], s)
            f4 = flow if s == 4 else F.avg_pool2d(flow, 4)
            loss = loss + wgt * (common.charbonnier(gen - at)
                                 + sup * args.flow_weight * (f4 - gt_flow4).abs().mean()
                                 + sup * 0.02 * (m - gm).abs().mean())
        run.optimise(loss)
    run.finish()


# ----------------------------------------------------------------------------- export

def export(args):
    import torch
    import onnx
    common.setup_torch(args.threads, args.seed)
    args.fused_correlation = True  # the same function in four nodes per cost volume
    model = build_model(args)
    state = common.load_checkpoint(os.path.join(args.work, "last.pt"))
    if state is None:
        sys.exit("no checkpoint in " + args.work)
    model.load_state_dict(state["model"])
    model.eval()
    inputs = (torch.rand(1, 3, H, W), torch.rand(1, 3, H, W), torch.full((1, 1, H, W), 0.5))
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    torch.onnx.export(model, inputs, args.out, opset_version=17,
                      input_names=["img0", "img1", "timestep"], output_names=["flow", "mask"],
                      do_constant_folding=True)
    onnx.checker.check_model(onnx.load(args.out))
    # Convolutions with input channel counts that the WebGPU provider computes wrongly get
    # zero channels appended (the result is the same on every provider).
    import gpu_safe_convs
    m = onnx.load(args.out)
    gpu_safe_convs.make_safe(m)
    onnx.checker.check_model(m)
    onnx.save(m, args.out)
    nparams = sum(p.numel() for p in model.parameters())
    common.log("flow model exported to %s (%d parameters, %.1f MMAC, %.1f KB)"
               % (args.out, nparams, count_macs(model) / 1e6, os.path.getsize(args.out) / 1024))


# ----------------------------------------------------------------------------- eval

DIS_PRESETS = {"ultrafast": cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST, "fast": cv2.DISOPTICAL_FLOW_PRESET_FAST,
               "medium": cv2.DISOPTICAL_FLOW_PRESET_MEDIUM}


def dis_flows(f0, f1, t, preset="fast"):
    """OpenCV DIS flows 0->1 and 1->0 turned into backward flows at t."""
    dis = cv2.DISOpticalFlow_create(DIS_PRESETS[preset])
    g0, g1 = cv2.cvtColor(f0, cv2.COLOR_BGR2GRAY), cv2.cvtColor(f1, cv2.COLOR_BGR2GRAY)
    f01 = dis.calc(g0, g1, None)
    f10 = dis.calc(g1, g0, None)
    flow = np.stack([t * f10[..., 0], t * f10[..., 1], (1 - t) * f01[..., 0], (1 - t) * f01[..., 1]])
    return flow.astype(np.float32)


def evaluate(args):
    os.makedirs(args.work, exist_ok=True)
    val = validation_triplets()
    server = common.OrtServer(args.out, [(1, 4, H, W), (1, 1, H, W)], threads=args.threads)
    rows = {}
    for f0, ft, f1, t, _, _ in val:
        t = float(t)
        key = "t=0.5" if t == 0.5 else "random t"
        flow, mask = server.run([common.bgr_to_tensor(f0), common.bgr_to_tensor(f1),
                                 np.full((1, 1, H, W), t, np.float32)])
        blend_w = np.full((H, W), 1.0 - t if key != "t=0.5" else 0.5, np.float32)
        outs = {
            "blend": common.reference_warp(f0, f1, np.zeros((4, H, W), np.float32), blend_w),
            "DIS fast": common.reference_warp(f0, f1, dis_flows(f0, f1, t), blend_w),
            "model": common.reference_warp(f0, f1, flow, mask),
        }
        for name, img in outs.items():
            for k in (key, "all"):
                rows.setdefault((name, k), []).append((common.psnr(img, ft), common.ssim(img, ft)))
    # identical inputs: largest flow magnitude
    f0 = val[0][0]
    flow, mask = server.run([common.bgr_to_tensor(f0)] * 2 + [np.full((1, 1, H, W), 0.5, np.float32)])
    server.close()
    speed = common.ort_bench(args.out, threads=2, runs=50)
    print("Flow model, held-out triplets at 320x192 through the program's warp and blend, PSNR dB / SSIM")
    print("| method | t=0.5 PSNR | t=0.5 SSIM | random t PSNR | random t SSIM | all PSNR | all SSIM |")
    print("|---|---|---|---|---|---|---|")
    result = {}
    for name in ("blend", "DIS fast", "model"):
        cells = []
        for k in ("t=0.5", "random t", "all"):
            v = np.array(rows[(name, k)])
            cells += ["%.2f" % v[:, 0].mean(), "%.4f" % v[:, 1].mean()]
            result["%s/%s" % (name, k)] = [float(v[:, 0].mean()), float(v[:, 1].mean())]
        print("| %s | %s |" % (name, " | ".join(cells)))
    print("model vs blend at t=0.5: %+.2f dB, vs DIS: %+.2f dB"
          % (result["model/t=0.5"][0] - result["blend/t=0.5"][0],
             result["model/t=0.5"][0] - result["DIS fast/t=0.5"][0]))
    print("identical inputs: max |flow| %.4f px, mask in [%.3f, %.3f]"
          % (np.abs(flow).max(), mask.min(), mask.max()))
    print("speed (ONNX Runtime CPU, 2 intra-op threads, 50 runs): median %.2f ms, min %.2f ms"
          % (speed["median_ms"], speed["min_ms"]))
    result["speed"] = speed
    result["identical_max_flow"] = float(np.abs(flow).max())
    with open(os.path.join(args.work, "eval.json"), "w") as f:
        json.dump(result, f, indent=1)
    print()
    evaluate_games(args)


def evaluate_games(args):
    """The held-out recorded titles as the program shows them (games.RecordedFlowScores): the
    model's flow and DIS's at 320 x 192 against repeat and blend."""
    scores = games.RecordedFlowScores(args.threads)
    server = common.OrtServer(args.out, [(1, 4, H, W), (1, 1, H, W)], threads=args.threads)
    half = np.full((1, 1, H, W), 0.5, np.float32)
    halfm = np.full((H, W), 0.5, np.float32)
    dis_ms = {p: {1: [], 2: []} for p in DIS_PRESETS}
    for t in scores:
        flows = {"blend": (np.zeros((4, H, W), np.float32), halfm)}
        flows["model"] = tuple(server.run([common.bgr_to_tensor(t.l0), common.bgr_to_tensor(t.l1), half]))
        for p in DIS_PRESETS:
            for n in (1, 2):
                cv2.setNumThreads(n)
                t0 = time.perf_counter()
                f = dis_flows(t.l0, t.l1, 0.5, p)
                dis_ms[p][n].append((time.perf_counter() - t0) * 1000)
            flows["DIS " + p] = (f, halfm)
        cv2.setNumThreads(1)
        scores.score(t, flows)
    server.close()
    names = ["repeat", "blend"] + ["DIS " + p for p in DIS_PRESETS] + ["model"]
    result = scores.table(names, "model")
    speed = {n: common.ort_bench(args.out, threads=n, runs=50)["median_ms"] for n in (1, 2)}
    print("time per pair at 320x192, median ms (1 / 2 threads): model %.2f / %.2f; %s"
          % (speed[1], speed[2], "; ".join("DIS %s %.2f / %.2f" % (p, np.median(dis_ms[p][1]), np.median(dis_ms[p][2]))
                                          for p in DIS_PRESETS)))
    result["speed_ms"] = speed
    result["dis_ms"] = {p: [float(np.median(dis_ms[p][n])) for n in (1, 2)] for p in DIS_PRESETS}
    with open(os.path.join(args.work, "eval_games.json"), "w") as f:
        json.dump(result, f, indent=1)


def main():
    ap = common.model_command_line(__doc__, "flow", OUT_NAME, steps=14000, minutes=55.0, batch=8, lr=2e-3)
    ap.add_argument("--workers", type=int, default=2, help="processes that render the triplet cache")
    ap.add_argument("--cache", type=int, default=4000, help="number of rendered training triplets")
    ap.add_argument("--flow-weight", type=float, default=0.05, help="weight of the flow supervision")
    ap.add_argument("--cache-dir", default=common.WORK, help="where the rendered triplets are kept")
    ap.add_argument("--game-share", type=float, default=0.5,
                    help="share of batches drawn from the recorded game triplets")
    ap.add_argument("--fine-gate", type=int, default=0,
                    help="radius (pixels at 320 x 192) of the still-pixel gate; 0: none")
    ap.add_argument("--c0", type=int, default=32)
    ap.add_argument("--c1", type=int, default=24)
    ap.add_argument("--c2", type=int, default=16)
    ap.add_argument("--depth", type=int, default=2)
    common.run_model_command(ap.parse_args(), train, export, evaluate)


if __name__ == "__main__":
    main()
