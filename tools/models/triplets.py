# SPDX-License-Identifier: GPL-3.0-or-later
"""Frame triplets with exact ground truth for the flow model.

A background (photograph or game-like scene) under a camera that pans, zooms and rolls, sprites
that move on their own, and a HUD that stays put, rendered at times 0, t and 1 at 320 x 192. For
every pixel of the frame at t the generator knows which layer it shows, where that surface point
lies in frames 0 and 1 (the two backward flows) and whether it is visible there, which gives the
target blend weight of frame 0.
"""

import os

import cv2
import numpy as np

import common

W, H = 320, 192
MAX_MOTION = 30.0  # pixels between frames 0 and 1, at 320 x 192


def _affine(scale, angle, centre_src, centre_dst):
    """2x3 matrix mapping source points to destination: rotate/scale about centre_src, then put
    centre_src at centre_dst."""
    c, s = np.cos(angle) * scale, np.sin(angle) * scale
    a = np.array([[c, -s], [s, c]])
    t = np.asarray(centre_dst) - a @ np.asarray(centre_src)
    return np.hstack([a, t[:, None]])


def _inv(m):
    a = m[:, :2]
    ai = np.linalg.inv(a)
    return np.hstack([ai, (-ai @ m[:, 2])[:, None]])


def _compose(m2, m1):
    """m2 after m1."""
    a = m2[:, :2] @ m1[:, :2]
    return np.hstack([a, (m2[:, :2] @ m1[:, 2] + m2[:, 2])[:, None]])


class Motion:
    """An affine motion in time: world (layer) coordinates -> screen at time tau."""

    def __init__(self, rng, src_centre, screen_centre, max_shift, max_rot, max_zoom, base_scale):
        ang = rng.uniform(0, 2 * np.pi)
        mag = max_shift * np.sqrt(rng.uniform(0, 1))
        self.shift = np.array([np.cos(ang), np.sin(ang)]) * mag
        self.rot = rng.uniform(-max_rot, max_rot)
        self.zoom = rng.uniform(-max_zoom, max_zoom)
        self.base_rot = rng.uniform(-0.05, 0.05) if max_rot > 0 else 0.0
        self.src_centre = np.asarray(src_centre, np.float64)
        self.screen_centre = np.asarray(screen_centre, np.float64)
        self.base_scale = base_scale

    def at(self, tau):
        u = tau - 0.5
        scale = self.base_scale * np.exp(self.zoom * u)
        return _affine(scale, self.base_rot + self.rot * u, self.src_centre,
                       self.screen_centre + self.shift * u)


def _points_map(m):
    """Applies the 2x3 matrix m to every pixel centre of the screen: (H, W, 2)."""
    gx, gy = np.meshgrid(np.arange(W, dtype=np.float64), np.arange(H, dtype=np.float64))
    return np.stack([m[0, 0] * gx + m[0, 1] * gy + m[0, 2], m[1, 0] * gx + m[1, 1] * gy + m[1, 2]], -1)


def _sprite_texture(rng, photos, size):
    w, h = size
    tex = np.empty((h, w, 3), np.uint8)
    if photos and rng.random() < 0.5:
        src = photos[rng.integers(len(photos))]
        s = rng.uniform(0.15, 0.5)
        sw, sh = max(w, int(src.shape[1] * s)), max(h, int(src.shape[0] * s))
        small = cv2.resize(src, (sw, sh), interpolation=cv2.INTER_AREA)
        y, x = rng.integers(0, sh - h + 1), rng.integers(0, sw - w + 1)
        tex[:] = small[y:y + h, x:x + w]
    else:
        tex[:] = common.game_scene(rng, w, h)
    alpha = np.zeros((h, w), np.uint8)
    kind = rng.integers(4)
    aa = cv2.LINE_AA if rng.random() < 0.6 else cv2.LINE_8
    if kind == 0:
        cv2.ellipse(alpha, (w // 2, h // 2), (w // 2 - 1, h // 2 - 1), 0, 0, 360, 255, -1, aa)
    elif kind == 1:
        m = int(min(w, h) * 0.1)
        cv2.rectangle(alpha, (m, m), (w - 1 - m, h - 1 - m), 255, -1, aa)
    elif kind == 2:
        pts = common._polygon(rng, w / 2, h / 2, min(w, h) / 2 - 1, int(rng.integers(3, 9)))
        cv2.fillPoly(alpha, [pts], 255, aa)
    else:  # character-like blob: body plus head
        cv2.ellipse(alpha, (w // 2, int(h * 0.65)), (w // 3, int(h * 0.33)), 0, 0, 360, 255, -1, aa)
        cv2.circle(alpha, (w // 2, int(h * 0.25)), max(2, int(min(w, h) * 0.2)), 255, -1, aa)
    if rng.random() < 0.5:  # outline, as flat-shaded sprites often have
        cnts, _ = cv2.findContours((alpha > 127).astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
        cv2.drawContours(tex, cnts, -1, common._colour(rng, True), int(rng.integers(1, 3)), aa)
    return tex, alpha


class Scene:
    def __init__(self, rng, photos, static=False):
        self.rng = rng
        # Background source, larger than the screen so that motion never shows its edge.
        bw, bh = 2 * W, 2 * H
        if photos and rng.random() < 0.6:
            src = photos[rng.integers(len(photos))]
            s = rng.uniform(0.8, 1.6) * bh / src.shape[0] if src.shape[0] > bh else 1.0
            s = max(s, bw / src.shape[1], bh / src.shape[0])
            img = cv2.resize(src, (int(np.ceil(src.shape[1] * s)), int(np.ceil(src.shape[0] * s))),
                             interpolation=cv2.INTER_AREA)
            y = rng.integers(0, img.shape[0] - bh + 1)
            x = rng.integers(0, img.shape[1] - bw + 1)
            self.bg = np.ascontiguousarray(img[y:y + bh, x:x + bw])
        else:
            self.bg = common.game_scene(rng, bw, bh)
        if rng.random() < 0.3 and not static:
            scene_motion = 0.0
        else:
            scene_motion = 0.0 if static else MAX_MOTION
        rot = 0.0 if static else (0.08 if rng.random() < 0.4 else 0.0)
        zoom = 0.0 if static else (0.12 if rng.random() < 0.4 else 0.0)
        shift = scene_motion * rng.uniform(0.0, 1.0) if rng.random() < 0.8 else scene_motion
        self.bg_motion = Motion(rng, (bw / 2 + rng.uniform(-40, 40), bh / 2 + rng.uniform(-20, 20)),
                                (W / 2, H / 2), shift, rot, zoom, 1.0)
        self.sprites = []
        n = 0 if rng.random() < 0.15 else int(rng.integers(1, 7))
        for _ in range(n):
            sw, sh = int(rng.integers(14, 110)), int(rng.integers(14, 110))
            tex, alpha = _sprite_texture(rng, photos, (sw, sh))
            mot = Motion(rng, (sw / 2, sh / 2), (rng.uniform(0, W), rng.uniform(0, H)),
                         0.0 if static else MAX_MOTION, 0.0 if static else 0.3,
                         0.0 if static else 0.2, rng.uniform(0.7, 1.2))
            self.sprites.append((tex, alpha, mot))
        self.hud_seed = int(rng.integers(1 << 31)) if rng.random() < 0.5 else None

    def render(self, tau):
        """Frame at time tau (uint8 BGR), the layer index of every pixel (0 background,
        1..n sprites, n+1 HUD), and the world->screen matrix of every layer."""
        mats = [self.bg_motion.at(tau)]
        img = cv2.warpAffine(self.bg, mats[0], (W, H), flags=cv2.INTER_LINEAR,
                             borderMode=cv2.BORDER_REFLECT).astype(np.float32)
        layer = np.zeros((H, W), np.int32)
        for i, (tex, alpha, mot) in enumerate(self.sprites):
            m = mot.at(tau)
            mats.append(m)
            t = cv2.warpAffine(tex, m, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
            a = cv2.warpAffine(alpha, m, (W, H), flags=cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_CONSTANT).astype(np.float32)[..., None] / 255.0
            img = img * (1 - a) + t.astype(np.float32) * a
            layer[a[..., 0] > 0.5] = i + 1
        img = np.clip(img + 0.5, 0, 255).astype(np.uint8)
        if self.hud_seed is not None:
            hud = common.draw_hud(np.random.default_rng(self.hud_seed), img)
            layer[hud] = len(self.sprites) + 1
        return img, layer, mats


def make_triplet(rng, photos, t=None, static=None):
    """(frame0, frame_t, frame1, t, flow (4, H, W) float32, mask (H, W) float32)."""
    if static is None:
        static = rng.random() < 0.06
    scene = Scene(rng, photos, static)
    if t is None:
        t = 0.5 if rng.random() < 0.4 else float(rng.uniform(0.05, 0.95))
    f0, l0, m0 = scene.render(0.0)
    ft, lt, mt = scene.render(t)
    f1, l1, m1 = scene.render(1.0)
    if static and rng.random() < 0.5:
        ft, f1 = f0.copy(), f0.copy()
    flow = np.zeros((4, H, W), np.float32)
    vis0 = np.zeros((H, W), bool)
    vis1 = np.zeros((H, W), bool)
    hud_layer = len(scene.sprites) + 1
    for k in range(hud_layer + 1):
        sel = lt == k
        if not sel.any():
            continue
        if k == hud_layer:
            vis0 |= sel
            vis1 |= sel
            continue
        inv_t = _inv(mt[k])
        for j, (mk, lk, vis) in enumerate(((m0, l0, vis0), (m1, l1, vis1))):
            pts = _points_map(_compose(mk[k], inv_t))
            flow[2 * j][sel] = (pts[..., 0] - np.arange(W)[None, :])[sel]
            flow[2 * j + 1][sel] = (pts[..., 1] - np.arange(H)[:, None])[sel]
            xi = np.clip(np.rint(pts[..., 0]).astype(np.int64), 0, W - 1)
            yi = np.clip(np.rint(pts[..., 1]).astype(np.int64), 0, H - 1)
            inside = ((pts[..., 0] >= -0.5) & (pts[..., 0] <= W - 0.5)
                      & (pts[..., 1] >= -0.5) & (pts[..., 1] <= H - 0.5))
            vis |= sel & inside & (lk[yi, xi] == k)
    mask = np.where(vis0 & ~vis1, 1.0, np.where(vis1 & ~vis0, 0.0, 1.0 - t)).astype(np.float32)
    return f0, ft, f1, float(t), flow, mask


def load_photos(paths, max_h=768):
    out = []
    for p in paths:
        img = common.load_bgr(p)
        s = min(1.0, max_h / img.shape[0])
        out.append(cv2.resize(img, (int(img.shape[1] * s), int(img.shape[0] * s)),
                              interpolation=cv2.INTER_AREA))
    return out


# ----------------------------------------------------------------------------- cache

FIELDS = {  # name: (shape per triplet, dtype)
    "frames": ((3, H, W, 3), np.uint8),       # frame 0, frame t, frame 1 (BGR)
    "t": ((1,), np.float32),
    "flow4": ((4, H // 4, W // 4), np.float16),  # ground-truth flows averaged over 4x4 blocks
    "mask": ((H, W), np.uint8),               # target weight of frame 0, x255
}

_pool_photos = None


def _init_worker(paths):
    global _pool_photos
    cv2.setNumThreads(1)
    _pool_photos = load_photos(paths)


def _make(args):
    seed, i = args
    f0, ft, f1, t, flow, mask = make_triplet(np.random.default_rng([seed, i]), _pool_photos)
    flow4 = flow.reshape(4, H // 4, 4, W // 4, 4).mean(axis=(2, 4))
    return i, np.stack([f0, ft, f1]), t, flow4.astype(np.float16), np.rint(mask * 255).astype(np.uint8)


def open_cache(path, n, mode="r"):
    return {k: np.lib.format.open_memmap(os.path.join(path, k + ".npy"), mode=mode,
                                         dtype=dt, shape=(n,) + shp) if mode != "r"
            else np.load(os.path.join(path, k + ".npy"), mmap_mode="r")
            for k, (shp, dt) in FIELDS.items()}


def build_cache(path, n, seed, photo_paths, workers):
    """Renders n training triplets into memory-mapped arrays under path (resumable: the count
    of finished triplets is kept in path/done)."""
    import multiprocessing as mp
    os.makedirs(path, exist_ok=True)
    done_file = os.path.join(path, "done")
    done = int(open(done_file).read()) if os.path.exists(done_file) else 0
    if done >= n:
        return open_cache(path, n)
    arrays = open_cache(path, n, mode="r+" if done > 0 else "w+")
    chunk = 256
    with mp.get_context("fork").Pool(workers, _init_worker, (photo_paths,)) as pool:
        start = done
        while start < n:
            stop = min(n, start + chunk)
            for i, fr, t, f4, m in pool.imap_unordered(_make, [(seed, j) for j in range(start, stop)], 4):
                arrays["frames"][i], arrays["t"][i], arrays["flow4"][i], arrays["mask"][i] = fr, t, f4, m
            for a in arrays.values():
                a.flush()
            start = stop
            with open(done_file, "w") as f:
                f.write(str(start))
            common.log("triplet cache: %d / %d" % (start, n))
    return open_cache(path, n)
