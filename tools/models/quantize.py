#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""8-bit form of an upscaler file: QuantizeLinear / DequantizeLinear pairs around every
convolution (QDQ), which ONNX Runtime's graph optimiser turns into integer convolutions.

    /usr/bin/python3 tools/models/quantize.py FLOAT.onnx OUT.onnx [--frames 48] [--add-int8]

Weights: int8, one scale per output channel (symmetric), the bias int32 at the input scale times
the weight scale, as the integer convolution wants it. Activations: uint8 with one scale and zero
point per tensor. The input needs no calibration: the program feeds 8-bit pixels divided by 255,
so a scale of 1/255 represents it exactly. Every other tensor's range comes from the float
file's activations on recorded frames of the training titles (never a held-out one), clipped
where that gives the smallest squared quantisation error over the calibration values. A ReLU's
output gets the zero point 0, so the runtime drops the ReLU into the convolution before it.

The input and the output stay float32 and every shape is the float file's, so the file keeps
the program's contract; the final DepthToSpace stays as it is, so the phase form is derived from
the result as from any plain file (derive_phase_upscaler.py). The sum of the skip and the body
stays float unless --add-int8 asks for an 8-bit sum as well.

Needs only the onnx package (Debian python3-onnx) and the project's runtime (common.OrtServer).
"""

import argparse
import os
import sys

import cv2
import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference, TensorProto

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import games  # noqa: E402

QMAX = 255  # uint8 activations


def calibration_frames(n):
    """n middle frames of recorded training-title triplets, spread evenly over all of them,
    reduced to the network's input as the program reduces them (INTER_AREA)."""
    paths = [p[1] for _, p in games.triplets("train")]
    if not paths:
        sys.exit("quantize: no recorded training frames in " + games.record.OUT)
    picks = [paths[i] for i in np.linspace(0, len(paths) - 1, min(n, len(paths))).round().astype(int)]
    out = []
    for p in picks:
        img = cv2.imread(p, cv2.IMREAD_COLOR)
        h, w = img.shape[0] // 2, img.shape[1] // 2
        out.append(common.bgr_to_tensor(cv2.resize(img, (w, h), interpolation=cv2.INTER_AREA)))
    return out


def integer_convs(graph, min_channels):
    """The convolutions to run in 8 bits: those reading at least min_channels channels (on
    three input channels the runtime's integer convolution is slower than its float one)."""
    inits = {i.name: i.dims for i in graph.initializer}
    return [n for n in graph.node if n.op_type == "Conv" and inits[n.input[1]][1] >= min_channels]


def activation_tensors(graph, convs, with_add):
    """Names of the float tensors to carry in 8 bits: what each of the convolutions reads and
    writes (the ReLU's output where one follows), and the sum when asked for."""
    consumers = {}
    for n in graph.node:
        for name in n.input:
            consumers.setdefault(name, []).append(n)
    names = []

    def add(name):
        if name not in names:
            names.append(name)

    for n in graph.node:
        if n in convs:
            add(n.input[0])
            after = consumers.get(n.output[0], [])
            relu = [c for c in after if c.op_type == "Relu"]
            add(relu[0].output[0] if len(after) == 1 and relu else n.output[0])
        elif n.op_type == "Add" and with_add:
            add(n.output[0])
    outputs = {o.name for o in graph.output}
    if outputs & set(names):
        sys.exit("quantize: a graph output would be 8-bit: %s" % sorted(outputs & set(names)))
    return names


def tensor_shapes(model):
    inferred = shape_inference.infer_shapes(model)
    return {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
            for v in list(inferred.graph.value_info) + list(inferred.graph.input)}


def collect(model_path, names, shapes, frames, threads, per_frame=1 << 16):
    """A sample of every named tensor's values over the frames (the float file run with those
    tensors as extra outputs)."""
    model = onnx.load(model_path)
    graph_input = model.graph.input[0].name
    extra = [n for n in names if n != graph_input]
    del model.graph.output[:]
    for n in extra:
        model.graph.output.append(helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]))
    tmp = model_path + ".calibration.%d.onnx" % os.getpid()
    onnx.save(model, tmp)
    rng = np.random.default_rng(0)
    samples = {n: [] for n in names}
    try:
        server = common.OrtServer(tmp, [shapes[n] for n in extra], threads=threads)
        for x in frames:
            for n, v in zip(extra, server.run([x])):
                v = v.ravel()
                samples[n].append(v[rng.integers(0, v.size, per_frame)])
        server.close()
    finally:
        os.remove(tmp)
    return {n: np.concatenate(v) for n, v in samples.items() if v}


def fake_quant(v, lo, hi):
    scale = (hi - lo) / QMAX
    zp = np.round(-lo / scale)
    return (np.clip(np.round(v / scale) + zp, 0, QMAX) - zp) * scale


def choose_range(v):
    """(scale, zero point) of uint8 for the values v: the clipping quantiles with the smallest
    squared error, 0 kept exactly representable (padding and ReLU zeros)."""
    nonneg = v.min() >= 0.0
    best = None
    for p in (1.0, 0.99999, 0.9999, 0.9997, 0.999, 0.998, 0.995, 0.99):
        hi = max(float(np.quantile(v, p)), 1e-6)
        lo = 0.0 if nonneg else min(float(np.quantile(v, 1.0 - p)), 0.0)
        err = float(np.mean((fake_quant(v, lo, hi) - v) ** 2))
        if best is None or err < best[0]:
            best = (err, lo, hi)
    _, lo, hi = best
    scale = (hi - lo) / QMAX
    return np.float32(scale), np.uint8(np.clip(np.round(-lo / scale), 0, QMAX))


def quantize(float_path, out_path, frames=48, threads=4, with_add=False, min_channels=1):
    model = onnx.load(float_path)
    graph = model.graph
    convs = integer_convs(graph, min_channels)
    names = activation_tensors(graph, convs, with_add)
    shapes = tensor_shapes(model)
    graph_input = graph.input[0].name
    calibration = calibration_frames(frames)
    values = collect(float_path, names, shapes, calibration, threads)
    ranges = {graph_input: (np.float32(1.0 / 255.0), np.uint8(0))}
    for n in names:
        if n not in ranges:
            ranges[n] = choose_range(values[n])
    inits = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    for n in graph.node:  # the exporter shares equal initialisers through Identity nodes
        if n.op_type == "Identity" and n.input[0] in inits:
            inits[n.output[0]] = inits[n.input[0]]
    new_inits, new_nodes = [], []

    def const(name, array):
        new_inits.append(numpy_helper.from_array(array, name))
        return name

    # Activations: each 8-bit tensor is quantised where it is made and read back through one
    # DequantizeLinear; every reader takes the dequantised copy.
    readers = {}
    for n in names:
        scale, zp = ranges[n]
        s, z = const(n + "_scale", np.array(scale, np.float32)), const(n + "_zero_point", np.array(zp, np.uint8))
        q, dq = n + "_quantized", n + "_dequantized"
        readers[n] = dq
        new_nodes.append((n, [helper.make_node("QuantizeLinear", [n, s, z], [q], name=q),
                              helper.make_node("DequantizeLinear", [q, s, z], [dq], name=dq)]))

    body = []
    for node in graph.node:
        for i, name in enumerate(node.input):
            if name in readers:
                node.input[i] = readers[name]
        if node in convs:
            x_scale = ranges[node.input[0][:-len("_dequantized")]][0]
            w = inits[node.input[1]].astype(np.float32)
            w_scale = np.maximum(np.abs(w).reshape(w.shape[0], -1).max(axis=1) / 127.0, 1e-12).astype(np.float32)
            wq = np.clip(np.round(w / w_scale[:, None, None, None]), -127, 127).astype(np.int8)
            wn = node.input[1]
            ws = const(wn + "_scale", w_scale)
            body.append(helper.make_node("DequantizeLinear",
                                         [const(wn + "_quantized", wq), ws,
                                          const(wn + "_zero_point", np.zeros(w.shape[0], np.int8))],
                                         [wn + "_dequantized"], axis=0, name=wn + "_dequantized"))
            node.input[1] = wn + "_dequantized"
            if len(node.input) > 2:
                bn = node.input[2]
                b_scale = (x_scale * w_scale).astype(np.float32)
                bq = np.round(inits[bn].astype(np.float64) / b_scale).astype(np.int32)
                bout = "%s_for_%s" % (bn, node.name or wn)  # a bias may be shared (Identity)
                body.append(helper.make_node("DequantizeLinear",
                                             [const(bout + "_quantized", bq), const(bout + "_scale", b_scale),
                                              const(bout + "_zero_point", np.zeros(w.shape[0], np.int32))],
                                             [bout + "_dequantized"], axis=0, name=bout + "_dequantized"))
                node.input[2] = bout + "_dequantized"
        body.append(node)
        for out in node.output:
            for made, pair in new_nodes:
                if made == out:
                    body += pair
    for made, pair in new_nodes:  # the graph input's pair comes first
        if made == graph_input:
            body = pair + body
    del graph.node[:]
    graph.node.extend(body)
    graph.initializer.extend(new_inits)
    # Drop what nothing reads any more: the float weights and an Identity that shared a bias.
    while True:
        used = {name for n in graph.node for name in n.input} | {o.name for o in graph.output}
        dead = [n for n in graph.node if not any(o in used for o in n.output)]
        if not dead:
            break
        for n in dead:
            graph.node.remove(n)
    used = {name for n in graph.node for name in n.input}
    live = [i for i in graph.initializer if i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(live)
    del graph.value_info[:]
    if model.opset_import[0].version < 13:
        sys.exit("quantize: per-channel DequantizeLinear needs opset 13 or later")
    onnx.checker.check_model(model)
    onnx.save(model, out_path)
    common.log("quantize: %s -> %s (%d tensors in 8 bits, calibrated on %d recorded training frames); "
               "8-bit output against the float file's on the first of them: %.2f dB"
               % (float_path, out_path, len(names), frames, agreement(float_path, out_path, calibration[0], threads)))


def agreement(float_path, quant_path, x, threads):
    """PSNR of the quantised file's 8-bit output against the float file's, for the input x."""
    shape = [1, 3, 2 * x.shape[2], 2 * x.shape[3]]
    outs = []
    for path in (float_path, quant_path):
        server = common.OrtServer(path, [shape], threads=threads)
        outs.append(common.tensor_to_bgr(server.run([x])[0]))
        server.close()
    return common.psnr(outs[0], outs[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("float_model")
    ap.add_argument("out")
    ap.add_argument("--frames", type=int, default=48, help="recorded training frames for calibration")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--add-int8", action="store_true", help="carry the skip + body sum in 8 bits too")
    ap.add_argument("--min-channels", type=int, default=1,
                    help="run only the convolutions with at least this many input channels in 8 bits")
    a = ap.parse_args()
    quantize(a.float_model, a.out, a.frames, a.threads, a.add_int8, a.min_channels)


if __name__ == "__main__":
    main()
