// Writes small ONNX model files for tests: each output is a constant tensor (ConstantOfShape)
// of a chosen element type and produced shape, declared with a chosen (possibly different or
// free) shape; inputs are declared and left unused. Enough to make model files that fit a
// contract or break it in one chosen way, without any model tooling: the protobuf encoding is
// written here by hand (only the few fields these files use).
#pragma once

#include <algorithm>
#include <cstdint>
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

// The bytes of a model file with these inputs and outputs (opset 17).
inline std::string onnx_model_bytes(const std::vector<FakeValue>& inputs, const std::vector<FakeValue>& outputs) {
    using namespace onnx_detail;
    std::string graph;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const FakeValue& out = outputs[i];
        const std::string shape_name = "shape_of_" + out.name;
        std::string attribute;
        bytes_field(attribute, 1, "value");
        bytes_field(attribute, 5, zero_scalar(out.elem_type));
        int_field(attribute, 20, 4);  // TENSOR
        std::string node;
        bytes_field(node, 1, shape_name);
        bytes_field(node, 2, out.name);
        bytes_field(node, 3, "make_" + out.name);
        bytes_field(node, 4, "ConstantOfShape");
        bytes_field(node, 5, attribute);
        bytes_field(graph, 1, node);
    }
    bytes_field(graph, 2, "test_graph");
    for (const FakeValue& out : outputs)
        bytes_field(graph, 5, int64_tensor("shape_of_" + out.name, out.produced.empty() ? out.declared : out.produced));
    for (const FakeValue& in : inputs) bytes_field(graph, 11, value_info(in));
    // A shape declared with a free dimension is made from an initializer that is also a graph
    // input (one a caller could override): the runtime cannot fold it into a fixed shape, so the
    // session declares the output as written, and what it really returns shows only in a run.
    for (const FakeValue& out : outputs) {
        const bool free = std::any_of(out.declared.begin(), out.declared.end(), [](int64_t d) { return d < 0; });
        if (free) bytes_field(graph, 11, value_info({"shape_of_" + out.name, ONNX_INT64, {int64_t(out.declared.size())}, {}}));
    }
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

inline void write_onnx_model(const std::string& path, const std::vector<FakeValue>& inputs,
                             const std::vector<FakeValue>& outputs) {
    std::ofstream(path, std::ios::binary) << onnx_model_bytes(inputs, outputs);
}

}  // namespace qex::onnx_test
