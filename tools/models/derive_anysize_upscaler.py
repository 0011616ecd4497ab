#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Derives the any-size form of the upscaler's phase file.

The upscaler is fully convolutional: every node (Conv, Relu, Add) works on a picture of any
size. The shipped files declare the one size of the fixed frame path (1 x 3 x 270 x 480); the
frame path at the game's own size runs the network at whatever size the game renders (960 x 540,
1280 x 720, a window's size), so this form declares its height and width free ("height",
"width") and is otherwise the phase file itself: every node and weight copied unchanged, so at
270 x 480 it gives the phase file's values (the runtime may sum in another order for a free
size: one 8-bit level on about one sample in a million). The program checks it against the contract
at the size it actually runs, before the first run at that size.

    derive_anysize_upscaler.py [PHASES.onnx [ANYSIZE.onnx]]
        (defaults: models/espcn_x2_apex_phases.onnx -> models/espcn_x2_apex_phases_anysize.onnx)

Run it again whenever the phase file changes (tools/models/train_all does). Needs only the onnx
package (Debian python3-onnx).
"""
import hashlib
import os
import sys

import onnx
from onnx import helper

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.normpath(os.path.join(HERE, "..", "..", "models"))
# Operators that work on a picture of any size without a size of their own.
SIZE_FREE_OPS = {"Conv", "Relu", "Add", "Clip", "LeakyRelu", "PRelu", "Mul", "Sigmoid"}


def fail(message):
    sys.exit("derive_anysize_upscaler: " + message)


def derive(phases_path, anysize_path):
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
    phases = argv[1] if len(argv) > 1 else os.path.join(MODELS, "espcn_x2_apex_phases.onnx")
    anysize = argv[2] if len(argv) > 2 else os.path.splitext(phases)[0] + "_anysize.onnx"
    derive(phases, anysize)


if __name__ == "__main__":
    main(sys.argv)
