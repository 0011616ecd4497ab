#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the tiny ONNX models the session tests run (checked in; rerun to regenerate).

scale2.onnx:   input "frame" 1x3x4x6 float -> output "doubled" (x * 2) and "sum" (x + x + 1)
dynamic.onnx:  input "x" with a free batch dimension N x 2 -> output "y" = x * 3
"""
import os

import onnx
from onnx import TensorProto, helper

here = os.path.dirname(os.path.abspath(__file__))


def save(model, name):
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(here, name))


two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
one = helper.make_tensor("one", TensorProto.FLOAT, [], [1.0])
three = helper.make_tensor("three", TensorProto.FLOAT, [], [3.0])

graph = helper.make_graph(
    [
        helper.make_node("Mul", ["frame", "two"], ["doubled"]),
        helper.make_node("Add", ["doubled", "one"], ["sum"]),
    ],
    "scale2",
    [helper.make_tensor_value_info("frame", TensorProto.FLOAT, [1, 3, 4, 6])],
    [
        helper.make_tensor_value_info("doubled", TensorProto.FLOAT, [1, 3, 4, 6]),
        helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 3, 4, 6]),
    ],
    initializer=[two, one],
)
save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8), "scale2.onnx")

graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "three"], ["y"])],
    "dynamic",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 2])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 2])],
    initializer=[three],
)
save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8), "dynamic.onnx")
