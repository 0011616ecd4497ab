// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/png_file.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/durable_file.hpp"

namespace qex {

namespace {

// libpng's errors end in a longjmp back to the setjmp of the function that called into it, with
// its reason in the message buffer. The functions that call libpng hold no object with a
// destructor, which a longjmp would skip.
struct Message {
    char text[200] = "";
};

void on_png_error(png_structp png, png_const_charp text) {
    Message* message = static_cast<Message*>(png_get_error_ptr(png));
    std::snprintf(message->text, sizeof message->text, "%s", text);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// libpng's reason as the rest of a line ("Not a PNG file" as "not a PNG file").
std::string reason(const Message& message, const char* fallback) {
    std::string text = message.text[0] != '\0' ? std::string(message.text) : std::string(fallback);
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) text[0] = char(text[0] - 'A' + 'a');
    return text;
}

struct Reading {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Message message;
    png_uint_32 width = 0, height = 0;
    ~Reading() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// Reads the header and sets the transformations to 8-bit BGR the way OpenCV's reader made them:
// palettes and grey expanded, alpha dropped (not composited), 16-bit samples cut to their high
// byte, interlaced files read whole.
bool read_header(FILE* file, Reading& r) {
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.message, on_png_error, on_png_warning);
    if (r.png == nullptr) return false;
    r.info = png_create_info_struct(r.png);
    if (r.info == nullptr || setjmp(png_jmpbuf(r.png))) return false;
    png_init_io(r.png, file);
    png_read_info(r.png, r.info);
    r.width = png_get_image_width(r.png, r.info);
    r.height = png_get_image_height(r.png, r.info);
    const int colour = png_get_color_type(r.png, r.info);
    const int depth = png_get_bit_depth(r.png, r.info);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
    png_set_strip_alpha(r.png);
    if (depth == 16) png_set_strip_16(r.png);
    png_set_bgr(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    return png_get_rowbytes(r.png, r.info) == size_t(r.width) * 3;
}

bool read_rows(Reading& r, png_bytepp rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_image(r.png, rows);
    png_read_end(r.png, nullptr);
    return true;
}

struct File {
    explicit File(const std::string& path, const char* mode) : handle(std::fopen(path.c_str(), mode)) {}
    ~File() {
        if (handle != nullptr) std::fclose(handle);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* handle;
};

}  // namespace

cv::Mat read_png(const std::string& path) {
    File file(path, "rb");
    if (file.handle == nullptr) throw PngError("cannot read " + path + ": " + std::strerror(errno));
    Reading r;
    if (!read_header(file.handle, r)) throw PngError("cannot read " + path + ": " + reason(r.message, "not a PNG file"));
    if (r.width == 0 || r.height == 0 || r.width > png_uint_32(PNG_MAX_SIDE) || r.height > png_uint_32(PNG_MAX_SIDE))
        throw PngError("cannot read " + path + ": a picture of " + std::to_string(r.width) + "x" +
                       std::to_string(r.height) + " pixels (at most " + std::to_string(PNG_MAX_SIDE) + " a side)");
    if (static_cast<long long>(r.width) * r.height > PNG_MAX_PIXELS)
        throw PngError("cannot read " + path + ": a picture of " + std::to_string(r.width) + "x" +
                       std::to_string(r.height) + " pixels (at most " + std::to_string(PNG_MAX_PIXELS) + " in all)");
    cv::Mat bgr(int(r.height), int(r.width), CV_8UC3);
    std::vector<png_bytep> rows(r.height);
    for (int y = 0; y < bgr.rows; ++y) rows[size_t(y)] = bgr.ptr<png_byte>(y);
    if (!read_rows(r, rows.data())) throw PngError("cannot read " + path + ": " + reason(r.message, "damaged PNG file"));
    return bgr;
}

namespace {

// Writes the rows with libpng's full interface, which, unlike the simplified one, lets the
// compression be chosen: zlib level 1 with run-length matching and the "sub" filter, about what
// OpenCV's writer did: a screenshot is written on the display thread, and libpng's defaults take
// several times as long. Returns libpng's reason, or null.
// libpng's output into memory: the file is written afterwards, where the system's reason for a
// failure is known.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    try {
        bytes->insert(bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");
    }
}

const char* write_rows(std::vector<unsigned char>& bytes, const cv::Mat& image, int colour_type, bool bgr,
                       Message& message) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, on_png_error, on_png_warning);
    if (png == nullptr) return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return message.text[0] != '\0' ? message.text : "write failed";
    }
    png_set_write_fn(png, &bytes, append_bytes, nullptr);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, 3);  // Z_RLE
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, png_uint_32(image.cols), png_uint_32(image.rows), 8, colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    if (bgr) png_set_bgr(png);
    for (int y = 0; y < image.rows; ++y) png_write_row(png, image.ptr<png_byte>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return nullptr;
}

}  // namespace

void write_png(const std::string& path, const cv::Mat& image) {
    int colour_type = 0;
    switch (image.type()) {
        case CV_8UC1: colour_type = PNG_COLOR_TYPE_GRAY; break;
        case CV_8UC3: colour_type = PNG_COLOR_TYPE_RGB; break;
        case CV_8UC4: colour_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
        default: throw PngError("cannot write " + path + ": not an 8-bit image of 1, 3 or 4 channels");
    }
    if (image.empty()) throw PngError("cannot write " + path + ": an empty image");
    std::vector<unsigned char> bytes;
    Message message;
    if (const char* failure = write_rows(bytes, image, colour_type, image.channels() > 1, message))
        throw PngError("cannot write " + path + ": " + failure);
    if (const std::string failure =
            write_file_in_place(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        !failure.empty())
        throw PngError("cannot write " + path + ": " + failure);
}

}  // namespace qex
