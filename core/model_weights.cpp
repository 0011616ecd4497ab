// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/model_weights.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace qex {

namespace {

// ONNX element types with floating-point values (TensorProto.DataType).
constexpr uint64_t ONNX_FLOAT = 1;
constexpr uint64_t ONNX_FLOAT16 = 10;
constexpr uint64_t ONNX_DOUBLE = 11;
constexpr uint64_t ONNX_BFLOAT16 = 16;
constexpr uint64_t ONNX_EXTERNAL = 1;  // TensorProto.DataLocation
// Graphs nest through node attributes (If, Loop, Scan); the runtime's own parser stops at 100.
constexpr int MAX_DEPTH = 100;

struct Malformed {};  // no protobuf message: left to the runtime

// One field of a protobuf message: its number, wire type and value (a number, or the bytes of
// a length-delimited field).
struct Field {
    // A key with the number in its upper bits and the wire type in its low three fills these two:
    // 0x4A (74) gives number 9, wire 2.
    uint64_t number = 0;
    int wire = 0;
    // Set for wire types 0, 1 and 5 only. After a length-delimited field it still holds the number
    // of an earlier one, so callers test wire before reading it.
    uint64_t value = 0;
    // Set for wire type 2 only, and a view into the message, not a copy: it is valid as long as
    // the model's bytes are.
    std::string_view bytes;
};

// A forward cursor over one message. Nested messages come out as plain bytes, and the caller opens
// another Fields on them to go a level down.
class Fields {
public:
    explicit Fields(std::string_view message) : _rest(message) {}
    // Returns false only when the message ends between two fields; one that ends inside a field
    // throws Malformed.
    bool next(Field& f) {
        if (_rest.empty()) return false;
        const uint64_t key = varint();
        f.number = key >> 3;
        f.wire = int(key & 7);
        switch (f.wire) {
            case 0: f.value = varint(); break;
            case 1: f.value = fixed(8); break;
            case 5: f.value = fixed(4); break;
            case 2: {
                const uint64_t n = varint();
                // Must come before the cut: substr would quietly shorten an overlong length, and
                // remove_prefix past the end is undefined.
                if (n > _rest.size()) throw Malformed{};
                f.bytes = _rest.substr(0, n);
                _rest.remove_prefix(n);
                break;
            }
            default: throw Malformed{};  // groups are not in ONNX files
        }
        return true;
    }

private:
    // Seven bits a byte, lowest group first, the top bit meaning that more follow: AC 02 is 44 +
    // (2 << 7) = 300. A tenth byte that still asks for more throws.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (_rest.empty()) throw Malformed{};
            const auto b = uint8_t(_rest.front());
            _rest.remove_prefix(1);
            v |= uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        throw Malformed{};
    }
    uint64_t fixed(std::size_t n) {
        if (_rest.size() < n) throw Malformed{};
        uint64_t v = 0;
        // Assembled byte by byte, lowest first, so the result does not depend on the machine's
        // byte order.
        for (std::size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(_rest[i])) << (8 * i);
        _rest.remove_prefix(n);
        return v;
    }
    std::string_view _rest;
};

// "NaN" or "an infinity" for a non-finite value of `type` given by its bits; nullptr when finite.
const char* non_finite_kind(uint64_t type, uint64_t bits) {
    // An exponent of all ones marks a non-finite value, and the mantissa tells which: as a float,
    // 0x7f800000 is an infinity and 0x7fc00000 a NaN. The masks leave the sign bit out, so
    // 0xff800000 counts as an infinity too.
    uint64_t exponent = 0, mantissa = 0, all = 0;
    switch (type) {
        case ONNX_FLOAT: exponent = bits & 0x7f800000u; all = 0x7f800000u; mantissa = bits & 0x007fffffu; break;
        case ONNX_DOUBLE:
            exponent = bits & 0x7ff0000000000000ull;
            all = 0x7ff0000000000000ull;
            mantissa = bits & 0x000fffffffffffffull;
            break;
        case ONNX_FLOAT16: exponent = bits & 0x7c00u; all = 0x7c00u; mantissa = bits & 0x03ffu; break;
        case ONNX_BFLOAT16: exponent = bits & 0x7f80u; all = 0x7f80u; mantissa = bits & 0x007fu; break;
        default: return nullptr;
    }
    if (exponent != all) return nullptr;
    return mantissa != 0 ? "NaN" : "an infinity";
}

// 0 stands for a type whose values are not examined; tensor() stops there, because packed_problem
// would never advance with a width of 0.
std::size_t element_bytes(uint64_t type) {
    switch (type) {
        case ONNX_FLOAT: return 4;
        case ONNX_DOUBLE: return 8;
        case ONNX_FLOAT16:
        case ONNX_BFLOAT16: return 2;
        default: return 0;
    }
}

// The first non-finite value of packed little-endian elements of `type`.
const char* packed_problem(uint64_t type, std::string_view raw, std::size_t width) {
    // Leftover bytes too few for a whole element are not looked at.
    for (std::size_t at = 0; at + width <= raw.size(); at += width) {
        uint64_t bits = 0;
        for (std::size_t i = 0; i < width; ++i) bits |= uint64_t(uint8_t(raw[at + i])) << (8 * i);
        if (const char* kind = non_finite_kind(type, bits)) return kind;
    }
    return nullptr;
}

// Walks down from the model through graphs, nodes and attributes to the tensors, carrying a label
// for the message. Once problem is set, the loops on every level end before reading another field,
// so the first finding stands.
class Checker {
public:
    std::optional<std::string> problem;

    void model(std::string_view m) {
        Field f;
        for (Fields fields(m); !problem && fields.next(f);) {
            if (f.wire != 2) continue;
            if (f.number == 7) graph(f.bytes, 1);       // ModelProto.graph
            else if (f.number == 25) function(f.bytes);  // ModelProto.functions
        }
    }

private:
    void graph(std::string_view g, int depth) {
        // Thrown before the graph is opened, which bounds the recursion through graph, node and
        // attribute.
        if (depth > MAX_DEPTH) throw Malformed{};
        Field f;
        for (Fields fields(g); !problem && fields.next(f);) {
            if (f.wire != 2) continue;
            if (f.number == 1) node(f.bytes, depth);                   // GraphProto.node
            else if (f.number == 5) tensor(f.bytes, "initializer");     // GraphProto.initializer
            else if (f.number == 15) sparse(f.bytes, "initializer");    // GraphProto.sparse_initializer
        }
    }
    // A function's nodes sit in no graph, so their depth starts at 1, as in the model's main
    // graph.
    void function(std::string_view fn) {
        Field f;
        for (Fields fields(fn); !problem && fields.next(f);)
            if (f.wire == 2 && f.number == 7) node(f.bytes, 1);  // FunctionProto.node
    }
    void node(std::string_view n, int depth) {
        std::string name;
        Field f;
        // A pass of its own for the name: protobuf fields may come in any order, and the label
        // must be complete before an attribute is examined. If the name is repeated, the last one
        // counts.
        for (Fields fields(n); fields.next(f);)
            if (f.wire == 2 && f.number == 3) name = std::string(f.bytes);  // NodeProto.name
        for (Fields fields(n); !problem && fields.next(f);)
            if (f.wire == 2 && f.number == 5) attribute(f.bytes, name, depth);  // NodeProto.attribute
    }
    void attribute(std::string_view a, const std::string& node_name, int depth) {
        std::string name;
        Field f;
        for (Fields fields(a); fields.next(f);)
            if (f.wire == 2 && f.number == 1) name = std::string(f.bytes);  // AttributeProto.name
        const std::string what = "node \"" + node_name + "\" attribute \"" + name + "\"";
        for (Fields fields(a); !problem && fields.next(f);) {
            // The fixed 32-bit cases must stand before the test that skips whatever is not
            // length-delimited.
            if (f.number == 2 && f.wire == 5) note(non_finite_kind(ONNX_FLOAT, f.value), what);  // f
            else if (f.number == 7 && f.wire == 5) note(non_finite_kind(ONNX_FLOAT, f.value), what);  // floats
            else if (f.number == 7 && f.wire == 2) note(packed_problem(ONNX_FLOAT, f.bytes, 4), what);
            else if (f.wire != 2) continue;
            else if (f.number == 5 || f.number == 10) tensor(f.bytes, what);  // t, tensors
            else if (f.number == 6 || f.number == 11) graph(f.bytes, depth + 1);  // g, graphs
            else if (f.number == 22 || f.number == 23) sparse(f.bytes, what);  // sparse_tensor(s)
        }
    }
    void sparse(std::string_view s, const std::string& what) {
        Field f;
        for (Fields fields(s); !problem && fields.next(f);)
            if (f.wire == 2 && f.number == 1) tensor(f.bytes, what);  // SparseTensorProto.values
    }
    void tensor(std::string_view t, const std::string& what) {
        uint64_t type = 0;
        bool external = false;
        std::string name;
        Field f;
        // The type decides how the data is read and may be stored after it, so type, location and
        // name are gathered before the second pass.
        for (Fields fields(t); fields.next(f);) {
            if (f.number == 2 && f.wire == 0) type = f.value;                       // data_type
            else if (f.number == 14 && f.wire == 0) external = f.value == ONNX_EXTERNAL;  // data_location
            else if (f.number == 8 && f.wire == 2) name = std::string(f.bytes);    // name
        }
        // The bare word "initializer" asks for the tensor's own name to be added; a label made by
        // attribute() already names the place and is used as it is.
        const std::string label = what == "initializer" ? what + " \"" + name + "\"" : what;
        // Decided before the element type is looked at, so a tensor of integers kept elsewhere is
        // reported as well.
        if (external) {
            problem = label + " keeps its data in another file";
            return;
        }
        const std::size_t width = element_bytes(type);
        if (width == 0) return;
        for (Fields fields(t); !problem && fields.next(f);) {
            if (f.number == 9 && f.wire == 2) note(packed_problem(type, f.bytes, width), label);  // raw_data
            else if (f.number == 4 && f.wire == 2) note(packed_problem(ONNX_FLOAT, f.bytes, 4), label);  // float_data
            else if (f.number == 4 && f.wire == 5) note(non_finite_kind(ONNX_FLOAT, f.value), label);
            else if (f.number == 10 && f.wire == 2) note(packed_problem(ONNX_DOUBLE, f.bytes, 8), label);  // double_data
            else if (f.number == 10 && f.wire == 1) note(non_finite_kind(ONNX_DOUBLE, f.value), label);
            else if (f.number == 5 && (type == ONNX_FLOAT16 || type == ONNX_BFLOAT16)) {  // int32_data
                if (f.wire == 0) note(non_finite_kind(type, f.value & 0xffff), label);
                else if (f.wire == 2) int32_problem(type, f.bytes, label);
            }
        }
    }
    void int32_problem(uint64_t type, std::string_view packed, const std::string& label) {
        // Packed varints, one after the other.
        std::string_view rest = packed;
        // For example 80 F8 01 gives 0 + (0x78 << 7) + (1 << 14) = 31744, or 0x7c00.
        while (!rest.empty() && !problem) {
            uint64_t v = 0;
            int shift = 0;
            for (;;) {
                // A value cut off in the middle, or one longer than ten bytes, makes the message
                // malformed.
                if (rest.empty() || shift >= 64) throw Malformed{};
                const auto b = uint8_t(rest.front());
                rest.remove_prefix(1);
                v |= uint64_t(b & 0x7f) << shift;
                shift += 7;
                if ((b & 0x80) == 0) break;
            }
            note(non_finite_kind(type, v & 0xffff), label);
        }
    }
    // A null kind means finite, so callers pass on the result of a check without testing it.
    void note(const char* kind, const std::string& label) {
        if (kind && !problem) problem = label + " holds " + kind;
    }
};

}  // namespace

std::optional<std::string> model_number_problem(std::string_view bytes) {
    Checker checker;
    try {
        checker.model(bytes);
    } catch (const Malformed&) {
        // No finding is lost here: parsing ends as soon as problem is set, so this exception comes
        // only while it is still empty.
        return std::nullopt;
    }
    return checker.problem;
}

std::size_t first_non_finite(const float* values, std::size_t count) {
    // Bits, not std::isfinite: a loop the compiler turns into vector code, and blocks so that
    // the common case (all finite) costs one pass without a branch per value.
    constexpr std::size_t BLOCK = 1024;
    for (std::size_t start = 0; start < count; start += BLOCK) {
        const std::size_t end = std::min(count, start + BLOCK);
        uint32_t any = 0;
        // Runs to the end of the block even after a hit; an early exit would put back the branch
        // per value.
        for (std::size_t i = start; i < end; ++i) {
            uint32_t bits;
            std::memcpy(&bits, values + i, sizeof bits);
            any |= uint32_t((bits & 0x7f800000u) == 0x7f800000u);
        }
        if (any == 0) continue;
        // Reached only for a block with a hit, to find its place: with 2500 values and a NaN at
        // 1500, the block from 1024 to 2047 is read again and 1500 returned.
        for (std::size_t i = start; i < end; ++i) {
            uint32_t bits;
            std::memcpy(&bits, values + i, sizeof bits);
            if ((bits & 0x7f800000u) == 0x7f800000u) return i;
        }
    }
    return count;
}

// Only the last part of the path enters the message: "models/a.onnx" appears as "a.onnx".
NonFiniteOutputError::NonFiniteOutputError(const std::string& file, const std::string& output)
    : std::runtime_error(std::filesystem::path(file).filename().string() +
                         " gave a value that is not a number (NaN or infinity) in its output \"" + output + "\"") {}

}  // namespace qex
