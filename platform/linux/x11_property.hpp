// SPDX-License-Identifier: GPL-3.0-or-later
// Reading one window property (XGetWindowProperty) with the result freed on every path.
// Internal to platform/linux/.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace qex::x11 {

class WindowProperty {
public:
    // Reads up to `max_items` items of `property` of `window` when its type is `type`
    // (AnyPropertyType: whatever it is). A missing window or property gives an empty result;
    // call it inside an ErrorTrap when the window may have gone.
    WindowProperty(Display* display, Window window, Atom property, Atom type, long max_items = 1024);
    ~WindowProperty();
    WindowProperty(const WindowProperty&) = delete;
    WindowProperty& operator=(const WindowProperty&) = delete;

    // True when the property exists and has this item format (8, 16 or 32).
    bool has(int format) const { return _data != nullptr && _type != None && _format == format; }
    unsigned long count() const { return _count; }
    Atom type() const { return _type; }

    // The items of a 32-bit property (Xlib hands them out as longs).
    std::vector<unsigned long> longs() const;
    // The first item of a 32-bit property, or nothing.
    std::optional<unsigned long> first_long() const;
    // The bytes of an 8-bit property.
    std::optional<std::string> text() const;

private:
    Atom _type = None;
    int _format = 0;
    unsigned long _count = 0;
    unsigned char* _data = nullptr;
};

}  // namespace qex::x11
