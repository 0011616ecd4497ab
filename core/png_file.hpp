// SPDX-License-Identifier: GPL-3.0-or-later
// PNG files in and out as BgrImages (8-bit blue, green, red), through libpng: what the image
// commands read and write and what screenshots are saved as. A smaller dependency than a general
// image-codec library, which would bring in every other format with its own libraries.
#pragma once

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace qex {

// A file that could not be read or written; what() names the file and the reason.
struct PngError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest picture read, in pixels a side: a larger header is refused before anything is
// allocated for it.
constexpr int PNG_MAX_SIDE = 16384;
// The largest picture read, in pixels in all (8192 x 8192, 192 MiB as a BgrImage): a picture of
// 16384 x 16384 would take 768 MiB before anything is done with it, more than twice that in
// the image commands.
constexpr long long PNG_MAX_PIXELS = 8192LL * 8192;

// Reads any PNG as a BgrImage, as OpenCV's reader did: grey and palettes made colour, alpha
// dropped, 16-bit samples cut to 8 bits.
cv::Mat read_png(const std::string& path);

// Writes an 8-bit image of 3 channels (BGR; also 1 channel, grey, and 4, BGRA) as a PNG file.
void write_png(const std::string& path, const cv::Mat& image);

}  // namespace qex
