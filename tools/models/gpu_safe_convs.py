#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Rewrites an ONNX model so that every 2-D convolution sees an input channel count that the
runtime's WebGPU convolution kernels compute correctly.

Measured with ONNX Runtime 1.30's WebGPU provider (Dawn over Vulkan): a Conv whose input has a
channel count that is a multiple of 3 but not of 4 (6, 9, 15, 18, 21, ...; 3 itself is fine)
returns wrong values (errors of the size of the outputs), whatever the stride or image size.
Such a Conv gets zero channels appended to its input (a Pad on the channel axis) and zero
weights for them, so the result is exactly the same on every provider.

    gpu_safe_convs.py IN.onnx OUT.onnx      (OUT may be IN; a model that needs nothing is copied)
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def needs_padding(channels):
    return channels > 3 and channels % 3 == 0 and channels % 4 != 0


def make_safe(model):
    graph = model.graph
    inits = {i.name: i for i in graph.initializer}
    changed = []
    new_nodes = []
    for node in graph.node:
        if node.op_type == "Conv" and len(node.input) >= 2 and node.input[1] in inits:
            weight = numpy_helper.to_array(inits[node.input[1]])
            group = next((a.i for a in node.attribute if a.name == "group"), 1)
            cin = weight.shape[1]
            if group == 1 and weight.ndim == 4 and needs_padding(cin):
                extra = (-cin) % 4
                padded_name = node.input[1] + "_gpu_safe"
                padded = np.concatenate(
                    [weight, np.zeros((weight.shape[0], extra) + weight.shape[2:], weight.dtype)], axis=1)
                graph.initializer.append(numpy_helper.from_array(padded, padded_name))
                pads_name = node.name + "_gpu_safe_pads"
                graph.initializer.append(numpy_helper.from_array(
                    np.array([0, 0, 0, 0, 0, extra, 0, 0], np.int64), pads_name))
                padded_input = node.input[0] + "_gpu_safe_" + str(len(changed))
                new_nodes.append(helper.make_node("Pad", [node.input[0], pads_name], [padded_input],
                                                  name=node.name + "_gpu_safe_pad", mode="constant"))
                node.input[0] = padded_input
                node.input[1] = padded_name
                changed.append((node.name, cin, cin + extra))
        new_nodes.append(node)
    del graph.node[:]
    graph.node.extend(new_nodes)
    # Drop weights no node reads any more.
    used = {i for n in graph.node for i in n.input}
    keep = [i for i in graph.initializer if i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(keep)
    return changed


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    model = onnx.load(sys.argv[1])
    changed = make_safe(model)
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[2])
    for name, before, after in changed:
        print(f"{name}: input channels {before} -> {after}")
    if not changed:
        print("no convolution needed padding")


if __name__ == "__main__":
    main()
