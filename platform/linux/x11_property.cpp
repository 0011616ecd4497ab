// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/x11_property.hpp"

namespace qex::x11 {

// Reads the property once on construction and keeps Xlib's buffer until destruction, while the
// accessors check the item format and hand out copies.
WindowProperty::WindowProperty(Display* display, Window window, Atom property, Atom type,
                               long max_items) {
    unsigned long remaining = 0;
    if (XGetWindowProperty(display, window, property, 0, max_items, False, type, &_type, &_format,
                           &_count, &remaining, &_data) != Success) {
        // Back to the state of a missing property, so has() is false and the destructor frees
        // nothing.
        _data = nullptr;
        _type = None;
        _count = 0;
    }
}

WindowProperty::~WindowProperty() {
    if (_data != nullptr) XFree(_data);
}

std::vector<unsigned long> WindowProperty::longs() const {
    if (!has(32)) return {};
    const auto* values = reinterpret_cast<const unsigned long*>(_data);
    return {values, values + _count};
}

std::optional<unsigned long> WindowProperty::first_long() const {
    if (!has(32) || _count == 0) return std::nullopt;
    return *reinterpret_cast<const unsigned long*>(_data);
}

std::optional<std::string> WindowProperty::text() const {
    if (!has(8)) return std::nullopt;
    // The explicit length keeps zero bytes inside the text, such as those between list entries.
    return std::string(reinterpret_cast<const char*>(_data), _count);
}

}  // namespace qex::x11
