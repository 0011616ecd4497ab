#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Derives the upscaler's phase form from the shipped upscaler file.

The shipped network ends in one DepthToSpace (block size 2, CRD order) that turns its 12 channels
at the input resolution into the 3 channels of the twice-as-large picture. ONNX Runtime runs that
node on one thread and it costs about as much as the whole rest of the network, so the program
runs this form instead: the same graph without that node, emitting the 12 phase planes
(1 x 12 x H x W; channel c * 4 + dy * 2 + dx holds colour c of output pixel (2y + dy, 2x + dx)),
and does the pixel shuffle inside its own 8-bit conversion. Nothing else changes: every weight and
every other node is copied, so the outputs are exactly the plain file's before its last node.

It also derives the phase form's any-size file (PHASES_anysize.onnx). The network is fully
convolutional: every node (Conv, Relu, Add) works on a picture of any size. The shipped files
declare the one size of the fixed frame path (1 x 3 x 270 x 480); the frame path at the game's
own size runs the network at whatever size the game renders (960 x 540, 1280 x 720, a window's
size), so this form declares its height and width free ("height", "width") and is otherwise the
phase file itself: at 270 x 480 it gives the phase file's values (the runtime may sum in another
order for a free size: one 8-bit level on about one sample in a million). The program checks it
against the contract at the size it actually runs, before the first run at that size.

    derive_phase_upscaler.py [PLAIN.onnx [PHASES.onnx]]
        (defaults: models/espcn_x2_apex.onnx -> models/espcn_x2_apex_phases.onnx and
         models/espcn_x2_apex_phases_anysize.onnx)
    derive_phase_upscaler.py --anysize-only PLAIN.onnx
        only the any-size file (PLAIN_phases_anysize.onnx), for a network that the program runs
        at the game's own size only (the lite upscaler, models/espcn_x2_lite.onnx)

Run it again whenever the plain file changes (tools/models/train_all does). Needs only the onnx
package (Debian python3-onnx).
"""
import hashlib
import os
import sys

import onnx
from onnx import helper

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.normpath(os.path.join(HERE, "..", "..", "models"))
PHASE_OUTPUT = "sr_phases"
# Operators that work on a picture of any size without a size of their own.
SIZE_FREE_OPS = {"Conv", "Relu", "Add", "Clip", "LeakyRelu", "PRelu", "Mul", "Sigmoid"}


def fail(message):
    sys.exit("derive_phase_upscaler: " + message)


def derive(plain_path, phases_path):
    model = onnx.load(plain_path)
    graph = model.graph
    if len(graph.output) != 1:
        fail("%s: expected one output, found %d" % (plain_path, len(graph.output)))
    out_name = graph.output[0].name
    producers = [n for n in graph.node if out_name in n.output]
    if len(producers) != 1 or producers[0].op_type != "DepthToSpace":
        fail("%s: the output is not made by a DepthToSpace node" % plain_path)
    last = producers[0]
    attrs = {a.name: helper.get_attribute_value(a) for a in last.attribute}
    mode = attrs.get("mode", b"DCR")
    mode = mode.decode() if isinstance(mode, bytes) else mode
    if attrs.get("blocksize") != 2 or mode != "CRD":
        fail("%s: DepthToSpace must have block size 2 and CRD order (has %s, %s)"
             % (plain_path, attrs.get("blocksize"), mode))
    if any(last.input[0] in n.input for n in graph.node if n is not last):
        fail("%s: the phase tensor feeds other nodes too" % plain_path)

    in_shape = [d.dim_value for d in graph.input[0].type.tensor_type.shape.dim]
    if len(in_shape) != 4 or in_shape[1] != 3 or min(in_shape) <= 0:
        fail("%s: expected a fixed 1 x 3 x H x W input, found %s" % (plain_path, in_shape))
    n, _, h, w = in_shape

    # Rename the phase tensor to the new output's name where it is produced.
    phase_tensor = last.input[0]
    for node in graph.node:
        for i, name in enumerate(node.output):
            if name == phase_tensor:
                node.output[i] = PHASE_OUTPUT
    graph.node.remove(last)
    del graph.output[:]
    graph.output.append(helper.make_tensor_value_info(PHASE_OUTPUT, onnx.TensorProto.FLOAT, [n, 12, h, w]))
    # Shape annotations of the removed tensors would only contradict the new output.
    keep = [vi for vi in graph.value_info if vi.name not in (phase_tensor, out_name)]
    del graph.value_info[:]
    graph.value_info.extend(keep)

    with open(plain_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    del model.metadata_props[:]
    for key, value in (("derived_from", os.path.basename(plain_path)),
                       ("derived_from_sha256", digest),
                       ("phase_layout", "channel c*4 + dy*2 + dx = colour c of output pixel (2y+dy, 2x+dx)")):
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, phases_path)
    print("%s -> %s (%d x 12 x %d x %d, from sha256 %s)" % (plain_path, phases_path, n, h, w, digest[:16]))


def derive_anysize(phases_path, anysize_path):
    """The phase file with its height and width free."""
    model = onnx.load(phases_path)
    graph = model.graph
    if len(graph.input) != 1 or len(graph.output) != 1:
        fail("%s: expected one input and one output" % phases_path)
    others = sorted({n.op_type for n in graph.node} - SIZE_FREE_OPS)
    if others:
        fail("%s: nodes that may depend on the picture's size: %s" % (phases_path, ", ".join(others)))
    for node in graph.node:
        if node.op_type == "Conv":
            attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
            if any(s != 1 for s in attrs.get("strides", [1, 1])):
                fail("%s: a strided convolution changes the output's size" % phases_path)
    in_dims = graph.input[0].type.tensor_type.shape.dim
    out_dims = graph.output[0].type.tensor_type.shape.dim
    if len(in_dims) != 4 or len(out_dims) != 4 or in_dims[1].dim_value != 3 or out_dims[1].dim_value != 12:
        fail("%s: expected a 1 x 3 x H x W input and 1 x 12 x H x W phase planes" % phases_path)
    for dims in (in_dims, out_dims):
        for i, name in ((2, "height"), (3, "width")):
            dims[i].Clear()
            dims[i].dim_param = name
    # Annotations of inner tensors name the old size.
    del graph.value_info[:]

    with open(phases_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    props = {p.key: p.value for p in model.metadata_props}
    props.update({"anysize_derived_from": os.path.basename(phases_path), "anysize_derived_from_sha256": digest})
    del model.metadata_props[:]
    for key, value in props.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, anysize_path)
    print("%s -> %s (1 x 3 x height x width -> 1 x 12 x height x width, from sha256 %s)"
          % (phases_path, anysize_path, digest[:16]))


def main(argv):
    anysize_only = "--anysize-only" in argv
    argv = [a for a in argv if a != "--anysize-only"]
    plain = argv[1] if len(argv) > 1 else os.path.join(MODELS, "espcn_x2_apex.onnx")
    phases = argv[2] if len(argv) > 2 else os.path.splitext(plain)[0] + "_phases.onnx"
    anysize = os.path.splitext(phases)[0] + "_anysize.onnx"
    if anysize_only:
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            # The fixed-size phase file only passes through; its name is the one the any-size
            # file's metadata records.
            phases = os.path.join(tmp, os.path.basename(phases))
            derive(plain, phases)
            derive_anysize(phases, anysize)
        return
    derive(plain, phases)
    derive_anysize(phases, anysize)


if __name__ == "__main__":
    main(sys.argv)
