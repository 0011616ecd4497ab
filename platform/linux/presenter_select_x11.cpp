// SPDX-License-Identifier: GPL-3.0-or-later
// Which presenter shows the frames: the Wayland overlay surface when asked for, else an X11 one,
// asked for or chosen by what draws OpenGL here.

#include "platform/linux/presenters_wayland.hpp"
#include "platform/linux/presenters_x11.hpp"
#include "platform/linux/x11_support.hpp"

namespace qex {

std::unique_ptr<Presenter> Presenter::open(const std::string& title, const cv::Rect& area, PresentPath path) {
    if (path == PresentPath::layer_shell) return open_layer_shell_presenter(title, area);
    if (path == PresentPath::opengl) return open_gl_presenter(title, area);
    if (path == PresentPath::shared_memory) return open_shared_memory_presenter(title, area);
    bool software = false;
    {
        x11::DisplayConnection probe;
        if (!probe.valid()) throw PresenterError(x11::DisplayConnection::failure_reason());
        software = gl_renderer_is_software(probe.get());
    }
    if (!software) return open_gl_presenter(title, area);
    try {
        return open_shared_memory_presenter(title, area);
    } catch (const PresenterError&) {
        // A server that cannot share memory with us (a remote display): software OpenGL it is.
        return open_gl_presenter(title, area);
    }
}

}  // namespace qex
