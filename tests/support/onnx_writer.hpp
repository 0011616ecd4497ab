// SPDX-License-Identifier: GPL-3.0-or-later
// Writes small ONNX model files for tests, without any model tooling: the protobuf encoding is
// written here by hand (only the few fields these files use).
//  - onnx_model_bytes: each output is a constant tensor (ConstantOfShape) of a chosen element
//    type and produced shape, declared with a chosen (possibly different or free) shape; inputs
//    are declared and left unused. Enough to make model files that fit a contract or break it
//    in one chosen way.
//  - graph_model_bytes: a graph of the caller's nodes and initializers, for models that compute
//    (one that runs for minutes, one whose inner nodes ask for huge buffers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace qex::onnx_test {

// ONNX element types used by the tests.
inline constexpr int ONNX_FLOAT = 1;
inline constexpr int ONNX_UINT8 = 2;
inline constexpr int ONNX_INT64 = 7;

struct FakeValue {
    std::string name;
    int elem_type = ONNX_FLOAT;
    std::vector<int64_t> declared;  // a negative dimension is declared free ("N")
    std::vector<int64_t> produced;  // outputs only: the shape really returned; empty = declared
};

namespace onnx_detail {

inline void varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}
inline void key(std::string& out, int field, int wire) { varint(out, uint64_t(field) << 3 | uint64_t(wire)); }
inline void int_field(std::string& out, int field, int64_t v) {
    key(out, field, 0);
    varint(out, uint64_t(v));
}
inline void bytes_field(std::string& out, int field, const std::string& bytes) {
    key(out, field, 2);
    varint(out, bytes.size());
    out += bytes;
}

inline std::string value_info(const FakeValue& v) {
    std::string shape;
    for (int64_t d : v.declared) {
        std::string dim;
        if (d >= 0) int_field(dim, 1, d);
        else bytes_field(dim, 2, "N");
        bytes_field(shape, 1, dim);
    }
    std::string tensor_type;
    int_field(tensor_type, 1, v.elem_type);
    bytes_field(tensor_type, 2, shape);
    std::string type;
    bytes_field(type, 1, tensor_type);
    std::string info;
    bytes_field(info, 1, v.name);
    bytes_field(info, 2, type);
    return info;
}

// A 1-D int64 tensor named `name` holding `values`.
inline std::string int64_tensor(const std::string& name, const std::vector<int64_t>& values) {
    std::string t;
    int_field(t, 1, int64_t(values.size()));
    int_field(t, 2, ONNX_INT64);
    bytes_field(t, 8, name);
    std::string raw;
    for (int64_t v : values)
        for (int b = 0; b < 8; ++b) raw.push_back(char((uint64_t(v) >> (8 * b)) & 0xff));
    bytes_field(t, 9, raw);
    return t;
}

// A float tensor named `name` of shape `dims`, every element `value`.
inline std::string float_tensor(const std::string& name, const std::vector<int64_t>& dims, float value) {
    std::string t;
    int64_t count = 1;
    for (int64_t d : dims) {
        int_field(t, 1, d);
        count *= d;
    }
    int_field(t, 2, ONNX_FLOAT);
    bytes_field(t, 8, name);
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    std::string raw;
    for (int64_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) raw.push_back(char((bits >> (8 * b)) & 0xff));
    bytes_field(t, 9, raw);
    return t;
}

// A one-element tensor of `elem_type` holding zero (ConstantOfShape's "value").
inline std::string zero_scalar(int elem_type) {
    std::string t;
    int_field(t, 1, 1);
    int_field(t, 2, elem_type);
    const size_t width = elem_type == ONNX_UINT8 ? 1 : elem_type == ONNX_INT64 ? 8 : 4;
    bytes_field(t, 9, std::string(width, '\0'));
    return t;
}

}  // namespace onnx_detail

// A node attribute, encoded (AttributeProto): its name, its value's fields, its type.
inline std::string attribute(const std::string& name, const std::string& value_fields, int type) {
    using namespace onnx_detail;
    std::string a;
    bytes_field(a, 1, name);
    a += value_fields;
    int_field(a, 20, type);
    return a;
}
inline std::string int_attribute(const std::string& name, int64_t value) {
    std::string fields;
    onnx_detail::int_field(fields, 3, value);
    return attribute(name, fields, 2);  // INT
}
inline std::string ints_attribute(const std::string& name, const std::vector<int64_t>& values) {
    std::string fields;
    for (int64_t v : values) onnx_detail::int_field(fields, 8, v);
    return attribute(name, fields, 7);  // INTS
}
inline std::string tensor_attribute(const std::string& name, const std::string& tensor) {
    std::string fields;
    onnx_detail::bytes_field(fields, 5, tensor);
    return attribute(name, fields, 4);  // TENSOR
}

// One node of a graph: its operator, the values it reads and writes, its encoded attributes.
struct FakeNode {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> attributes;
};

// A constant of the graph (an encoded TensorProto: onnx_detail::int64_tensor, float_tensor).
// `overridable` also declares it as a graph input with its shape, so the runtime may not treat
// it as a constant (no folding, no weights prepared ahead of the run).
struct FakeInitializer {
    std::string tensor;
    FakeValue declared;
    bool overridable = false;
};

// The bytes of a model file (opset 17) whose graph is `nodes` over `initializers`.
inline std::string graph_model_bytes(const std::vector<FakeValue>& inputs, const std::vector<FakeValue>& outputs,
                                     const std::vector<FakeNode>& nodes,
                                     const std::vector<FakeInitializer>& initializers) {
    using namespace onnx_detail;
    std::string graph;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const FakeNode& n = nodes[i];
        std::string node;
        for (const std::string& in : n.inputs) bytes_field(node, 1, in);
        for (const std::string& out : n.outputs) bytes_field(node, 2, out);
        bytes_field(node, 3, "node" + std::to_string(i));
        bytes_field(node, 4, n.op);
        for (const std::string& attribute : n.attributes) bytes_field(node, 5, attribute);
        bytes_field(graph, 1, node);
    }
    bytes_field(graph, 2, "test_graph");
    for (const FakeInitializer& init : initializers) bytes_field(graph, 5, init.tensor);
    for (const FakeValue& in : inputs) bytes_field(graph, 11, value_info(in));
    for (const FakeInitializer& init : initializers)
        if (init.overridable) bytes_field(graph, 11, value_info(init.declared));
    for (const FakeValue& out : outputs) bytes_field(graph, 12, value_info(out));

    std::string model;
    int_field(model, 1, 8);  // IR version
    bytes_field(model, 2, "corvanta-tests");
    bytes_field(model, 7, graph);
    std::string opset;
    bytes_field(opset, 1, "");
    int_field(opset, 2, 17);
    bytes_field(model, 8, opset);
    return model;
}

// The bytes of a model file with these inputs and outputs (opset 17).
inline std::string onnx_model_bytes(const std::vector<FakeValue>& inputs, const std::vector<FakeValue>& outputs) {
    using namespace onnx_detail;
    std::vector<FakeNode> nodes;
    std::vector<FakeInitializer> initializers;
    for (const FakeValue& out : outputs) {
        const std::string shape_name = "shape_of_" + out.name;
        nodes.push_back({"ConstantOfShape", {shape_name}, {out.name}, {tensor_attribute("value", zero_scalar(out.elem_type))}});
        // A shape declared with a free dimension is made from an initializer that is also a
        // graph input (one a caller could override): the runtime cannot fold it into a fixed
        // shape, so the session declares the output as written, and what it really returns
        // shows only in a run.
        const bool free = std::any_of(out.declared.begin(), out.declared.end(), [](int64_t d) { return d < 0; });
        initializers.push_back({int64_tensor(shape_name, out.produced.empty() ? out.declared : out.produced),
                                {shape_name, ONNX_INT64, {int64_t(out.declared.size())}, {}}, free});
    }
    return graph_model_bytes(inputs, outputs, nodes, initializers);
}

inline void write_onnx_model(const std::string& path, const std::vector<FakeValue>& inputs,
                             const std::vector<FakeValue>& outputs) {
    std::ofstream(path, std::ios::binary) << onnx_model_bytes(inputs, outputs);
}

inline void write_graph_model(const std::string& path, const std::vector<FakeValue>& inputs,
                              const std::vector<FakeValue>& outputs, const std::vector<FakeNode>& nodes,
                              const std::vector<FakeInitializer>& initializers) {
    std::ofstream(path, std::ios::binary) << graph_model_bytes(inputs, outputs, nodes, initializers);
}

// An upscaler (input "x" 1x3x270x480 -> output "y" 1x3x540x960, fixed sizes, so it fits the
// contract) whose inner node asks for `copies` copies of its input at once, 1.6 MB each: x is
// expanded to copies x 3 x 270 x 480, reduced back over the copies and doubled by Tile.
inline std::string upscaler_asking_for_copies(int64_t copies) {
    using namespace onnx_detail;
    return graph_model_bytes(
        {{"x", ONNX_FLOAT, {1, 3, 270, 480}, {}}}, {{"y", ONNX_FLOAT, {1, 3, 540, 960}, {}}},
        {{"Expand", {"x", "copies_shape"}, {"copies"}, {}},
         {"ReduceMax", {"copies"}, {"one"}, {ints_attribute("axes", {0}), int_attribute("keepdims", 1)}},
         {"Tile", {"one", "twice"}, {"y"}, {}}},
        {{int64_tensor("copies_shape", {copies, 3, 270, 480}), {}}, {int64_tensor("twice", {1, 1, 2, 2}), {}}});
}

// An upscaler of the same form that runs `layers` 3 x 3 convolutions of `channels` channels at
// 270 x 480 one after the other: a run of many short steps that lasts as long as the caller
// wants. The weights are overridable inputs, so the runtime prepares no copy of them per layer.
inline std::string upscaler_of_many_layers(int layers, int64_t channels) {
    using namespace onnx_detail;
    const std::vector<std::string> same_size = {ints_attribute("pads", {1, 1, 1, 1})};
    std::vector<FakeNode> nodes{{"Conv", {"x", "w_in"}, {"h0"}, same_size}};
    for (int i = 0; i < layers; ++i)
        nodes.push_back({"Conv", {"h" + std::to_string(i), "w"}, {"h" + std::to_string(i + 1)}, same_size});
    nodes.push_back({"Conv", {"h" + std::to_string(layers), "w_out"}, {"rgb"}, {}});
    nodes.push_back({"Tile", {"rgb", "twice"}, {"y"}, {}});
    const float mean = 1.0f / float(channels * 9);  // every layer averages: values stay in range
    auto weights = [&](const char* name, std::vector<int64_t> dims, float value) {
        return FakeInitializer{float_tensor(name, dims, value), {name, ONNX_FLOAT, dims, {}}, true};
    };
    return graph_model_bytes({{"x", ONNX_FLOAT, {1, 3, 270, 480}, {}}}, {{"y", ONNX_FLOAT, {1, 3, 540, 960}, {}}},
                             nodes,
                             {weights("w_in", {channels, 3, 3, 3}, 1.0f / 27.0f),
                              weights("w", {channels, channels, 3, 3}, mean),
                              weights("w_out", {3, channels, 1, 1}, 1.0f / float(channels)),
                              {int64_tensor("twice", {1, 1, 2, 2}), {}}});
}

}  // namespace qex::onnx_test
