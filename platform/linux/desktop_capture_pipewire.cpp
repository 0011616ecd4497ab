// SPDX-License-Identifier: GPL-3.0-or-later
// Capture on a Wayland desktop through the ScreenCast portal and PipeWire: the portal chooses
// and starts the stream (screencast_portal.hpp), PipeWire delivers its frames on a thread
// loop of its own ("PipeWire"), in shared memory, each converted to blue-green-red as it
// arrives and kept as the newest. The portal session (and its bus connection) lives as long
// as the capturer: the desktop ends the stream when it goes. The portal's restore token is
// kept in a file, so that the desktop asks the user once, not every run.

#include "platform/linux/desktop_capture_pipewire.hpp"
#include "platform/capture_handoff.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace qex {

namespace {

// A portal session names a PipeWire node, a stream is connected to it, and each delivered buffer
// becomes a BGR image that users fetch from the hand-off. start builds loop, context, core and
// stream in that order, each resting on the one before, and stop takes them down in reverse.
// Frames arrive on the loop's thread while users call from their own, so frames and failures cross
// under the hand-off's mutex and the size is held in atomics. The restore token is read before the
// portal starts and stored after it.
constexpr double PORTAL_TIMEOUT_SECONDS = 120.0;  // the desktop may ask the user first

// PipeWire gets this object's address as callback data, so the object must outlive the loop's
// thread; the destructor sees to that by calling stop. It owns the portal session, and the
// PipeWire descriptor until a connection takes it over.
class PipeWireCapture final : public DesktopCapture {
public:
    PipeWireCapture(std::unique_ptr<ScreenCastPortal> portal, const ScreenCastStream& stream)
        : _portal(std::move(portal)), _stream_info(stream), _width(stream.width), _height(stream.height) {}

    ~PipeWireCapture() override { stop(); }

    // A step that fails throws and leaves what was already built in the members, where stop or the
    // destructor finds and releases it.
    void start(int target_fps) override {
        if (_loop) return;
        pw_init(nullptr, nullptr);
        _loop = pw_thread_loop_new("PipeWire", nullptr);
        if (_loop == nullptr) throw CaptureError("PipeWire: no thread loop");
        _context = pw_context_new(pw_thread_loop_get_loop(_loop), nullptr, 0);
        if (_context == nullptr) throw CaptureError("PipeWire: no context");
        // The loop's lock is held for the whole set-up and dropped by Unlock on every exit, also
        // when a step throws. The loop's thread, started at the very end, therefore handles
        // nothing before set-up is complete.
        pw_thread_loop_lock(_loop);
        struct Unlock {
            pw_thread_loop* l;
            ~Unlock() { pw_thread_loop_unlock(l); }
        } unlock{_loop};
        // A descriptor from the portal leads to the PipeWire connection the portal opened for us;
        // without one the default PipeWire daemon is used. The connection closes the descriptor
        // itself, so it is set to -1 to keep stop from closing it a second time.
        if (_stream_info.pipewire_fd >= 0) {
            _core = pw_context_connect_fd(_context, _stream_info.pipewire_fd, nullptr, 0);  // takes the descriptor
            _stream_info.pipewire_fd = -1;
        } else {
            _core = pw_context_connect(_context, nullptr, 0);
        }
        if (_core == nullptr) throw CaptureError(std::string("PipeWire does not answer: ") + std::strerror(errno));
        // Static because PipeWire keeps a pointer to the table instead of copying it; the listener
        // hook is a member for the same reason.
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = on_core_error;
            return e;
        }();
        pw_core_add_listener(_core, &_core_listener, &core_events, this);
        _stream = pw_stream_new(_core, "corvanta-capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (_stream == nullptr) throw CaptureError("PipeWire: no stream");
        static const pw_stream_events stream_events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = on_state_changed;
            e.param_changed = on_param_changed;
            e.process = on_process;
            return e;
        }();
        pw_stream_add_listener(_stream, &_stream_listener, &stream_events, this);

        // The format description is built inside this buffer and params points into it, so it must
        // stay in scope until pw_stream_connect has returned.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // The portal's size is only the preferred value in a range, and the real one arrives in
        // on_param_changed. A size of 0 is raised to 1 to stay within the range.
        const spa_rectangle min_size = SPA_RECTANGLE(1, 1), max_size = SPA_RECTANGLE(16384, 16384),
                            default_size = SPA_RECTANGLE(uint32_t(std::max(_width.load(), 1)), uint32_t(std::max(_height.load(), 1)));
        // The minimum of 0/1 admits streams of variable rate. A target of 60 offers 0/1 to 60/1
        // and prefers 60/1; a target of 0 or less counts as 1.
        const spa_fraction min_rate = SPA_FRACTION(0, 1), max_rate = SPA_FRACTION(uint32_t(std::max(target_fps, 1)), 1),
                           default_rate = max_rate;
        const spa_pod* params[1];
        // In an enum choice the first value is the default and the alternatives follow, which is
        // why BGRx appears twice and the count is 5 for four formats. All four take 4 bytes a
        // pixel, as take relies on when it wraps the pixels as CV_8UC4.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
        // MAP_BUFFERS has PipeWire map the shared memory into this process, so that take finds the
        // pixels behind the data pointer.
        const int r = pw_stream_connect(_stream, PW_DIRECTION_INPUT, _stream_info.node,
                                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        if (r < 0) throw CaptureError(std::string("PipeWire: the stream does not connect: ") + spa_strerror(r));
        if (pw_thread_loop_start(_loop) < 0) throw CaptureError("PipeWire: the thread loop does not start");
    }

    std::shared_ptr<const cv::Mat> latest_frame() override { return _handoff.take(); }

    bool wait_for_frame(double seconds) override { return _handoff.wait(seconds); }

    void stop() override {
        _handoff.close();
        if (_loop) {
            // Waits for the loop's thread to end, so it must be called without the loop's lock.
            // Only then can the objects its callbacks use be destroyed, the stream before its
            // core, the core before its context and the loop last.
            pw_thread_loop_stop(_loop);
            if (_stream) pw_stream_destroy(_stream);
            if (_core) pw_core_disconnect(_core);
            if (_context) pw_context_destroy(_context);
            pw_thread_loop_destroy(_loop);
            _stream = nullptr;
            _core = nullptr;
            _context = nullptr;
            _loop = nullptr;
        }
        // Still open only when start never got as far as connecting with it.
        if (_stream_info.pipewire_fd >= 0) close(_stream_info.pipewire_fd);
        _stream_info.pipewire_fd = -1;
        _portal.reset();  // closes the session: the desktop ends the stream
    }

    int width() const override { return _width.load(); }
    int height() const override { return _height.load(); }

private:
    // The first failure is kept, because later ones are often mere consequences of it. Waiters are
    // woken so that they meet the error now and not at their timeout.
    void fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(_handoff.mutex);
        if (_handoff.error.empty()) _handoff.error = why;
        _handoff.news.notify_all();
    }

    static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
        // Errors are reported for single objects as well; only one on the core itself means that
        // the connection is lost.
        if (id != PW_ID_CORE) return;
        static_cast<PipeWireCapture*>(data)->fail(std::string("the PipeWire connection broke: ") +
                                                  (message ? message : spa_strerror(res)));
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireCapture*>(data);
        if (state == PW_STREAM_STATE_STREAMING) self->_streamed = true;
        if (state == PW_STREAM_STATE_ERROR)
            self->fail(std::string("the PipeWire stream failed: ") + (error ? error : "no reason given"));
        else if (state == PW_STREAM_STATE_UNCONNECTED && self->_streamed)
            self->fail("the PipeWire stream ended");
    }

    // Runs when a format is agreed, and again if it changes, for instance when a captured window
    // is resized. It records the format and size that take uses for the following buffers, then
    // answers with the buffer layout wanted.
    static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireCapture*>(data);
        if (param == nullptr || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->_format = info.format;
        self->_width = int(info.size.width);
        self->_height = int(info.size.height);
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[1];
        // Rows without padding at 4 bytes a pixel: 1920 x 1080 gives a stride of 7680 and a buffer
        // of 8294400 bytes.
        const int stride = int(info.size.width) * 4;
        // Asks for 4 buffers, accepting 2 to 16, each in a single block. Only plain memory and
        // memfd are named, as the pixels are read by the processor.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * int(info.size.height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        pw_stream_update_params(self->_stream, params, 1);
    }

    static void on_process(void* data) {
        auto* self = static_cast<PipeWireCapture*>(data);
        pw_buffer* newest = nullptr;
        // Empties the queue and keeps only the last buffer. With three waiting, the first two go
        // back unconverted, so a slow moment costs frames and does not build up delay.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->_stream)) {
            if (newest) pw_stream_queue_buffer(self->_stream, newest);
            newest = b;
        }
        if (newest == nullptr) return;
        // The pixels must be converted before the buffer is returned, since PipeWire may then
        // refill it.
        self->take(newest->buffer);
        pw_stream_queue_buffer(self->_stream, newest);
    }

    void take(spa_buffer* buffer) {
        const spa_data& d = buffer->datas[0];
        const int w = _width.load(), h = _height.load();
        // A buffer can arrive without picture data, and no size is known until a format was
        // agreed; such buffers leave the previous frame in place.
        if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0 || w <= 0 || h <= 0) return;
        // A producer that gives no stride is taken to pack its rows: 1920 pixels make 7680 bytes.
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
        if (size_t(stride) * size_t(h) > d.maxsize) return;
        const cv::Mat pixels(h, w, CV_8UC4, static_cast<uint8_t*>(d.data) + d.chunk->offset, size_t(stride));
        // A new image for each frame, because a user may still hold the previous one through its
        // shared pointer.
        auto frame = std::make_shared<cv::Mat>();
        const bool rgb = _format == SPA_VIDEO_FORMAT_RGBx || _format == SPA_VIDEO_FORMAT_RGBA;
        cv::cvtColor(pixels, *frame, rgb ? cv::COLOR_RGBA2BGR : cv::COLOR_BGRA2BGR);
        // Taken only after the conversion, so users wait for a pointer swap and not for the pixel
        // work.
        std::lock_guard<std::mutex> lock(_handoff.mutex);
        // A frame converted while the capture was being stopped is dropped here.
        if (_handoff.stopped) return;
        _handoff.latest = std::move(frame);
        _handoff.fresh = true;
        _handoff.news.notify_all();
    }

    std::unique_ptr<ScreenCastPortal> _portal;
    ScreenCastStream _stream_info;
    pw_thread_loop* _loop = nullptr;
    pw_context* _context = nullptr;
    pw_core* _core = nullptr;
    pw_stream* _stream = nullptr;
    spa_hook _core_listener{};
    spa_hook _stream_listener{};
    // Not atomic, unlike the size: it is written when the format changes and read when a buffer
    // arrives, both on the loop's thread.
    uint32_t _format = SPA_VIDEO_FORMAT_BGRx;
    bool _streamed = false;
    std::atomic<int> _width;
    std::atomic<int> _height;
    CaptureHandoff _handoff;  // frames, failures and the stop, between PipeWire's thread and the users
};

// A missing or unreadable file gives an empty token, the same as a first run.
std::string read_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string token;
    std::getline(in, token);
    return token;
}

// Failures are silent, as losing the token does not hinder the capture. The text goes into a
// ".new" file that is renamed over the old one, so a reader never meets a half-written token. An
// empty token leaves the stored one alone.
void keep_token(const std::filesystem::path& file, const std::string& token) {
    if (token.empty() || file.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const std::filesystem::path next = file.string() + ".new";
    {
        std::ofstream out(next, std::ios::trunc);
        out << token << "\n";
        if (!out) return;
    }
    std::filesystem::rename(next, file, ec);
}

}  // namespace

// A portal that offers only whole outputs is refused before anything is started, unless the caller
// allows outputs. The portal object then moves into the capturer, because destroying it here would
// end the session and with it the stream.
std::shared_ptr<DesktopCapture> DesktopCapture::open_screencast(const std::filesystem::path& token_file,
                                                                bool allow_output) {
    auto portal = std::make_unique<ScreenCastPortal>();
    if (!portal->offers_windows() && !allow_output)
        throw CaptureError(
            "the desktop's ScreenCast portal offers only whole-output streams, which would hold our own overlay; "
            "capture the game's XWayland window (--window, --window-id or --pick) or run with --benchmark");
    const ScreenCastStream stream = portal->start(read_token(token_file), PORTAL_TIMEOUT_SECONDS);
    keep_token(token_file, stream.restore_token);
    return open_pipewire_capture(stream, std::move(portal));
}

// Nothing is connected yet; PipeWire is first touched in start.
std::shared_ptr<DesktopCapture> open_pipewire_capture(const ScreenCastStream& stream,
                                                      std::unique_ptr<ScreenCastPortal> portal) {
    return std::make_shared<PipeWireCapture>(std::move(portal), stream);
}

}  // namespace qex
