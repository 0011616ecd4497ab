// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/area_reduction.hpp"

#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace qex {

namespace {

// Sum of weights in sixteenths (each direction weighs its source pixels in quarters) divided
// by 16, an exact half going to the even value, as OpenCV rounds its exact float sums here.
inline uint8_t sixteenths_to_byte(unsigned sum) { return uint8_t((sum + 7u + ((sum >> 4) & 1u)) >> 4); }

// Four source pixels to three in each direction. Destination pixel k of a group of three covers
// source pixels with the weights (3, 1, 0, 0), (0, 2, 2, 0), (0, 0, 1, 3) quarters. Rows are
// combined first (contiguous, so the loop vectorises), then columns, per channel.
void reduce_three_quarters(const cv::Mat& src, cv::Mat& dst) {
    const int groups_x = src.cols / 4;
    const int groups_y = src.rows / 4;
    const size_t n = size_t(src.cols) * 3;
    std::vector<uint16_t> rows(3 * n);
    uint16_t* const v0 = rows.data();
    uint16_t* const v1 = v0 + n;
    uint16_t* const v2 = v1 + n;
    for (int g = 0; g < groups_y; ++g) {
        const uint8_t* r0 = src.ptr<uint8_t>(4 * g);
        const uint8_t* r1 = src.ptr<uint8_t>(4 * g + 1);
        const uint8_t* r2 = src.ptr<uint8_t>(4 * g + 2);
        const uint8_t* r3 = src.ptr<uint8_t>(4 * g + 3);
        for (size_t i = 0; i < n; ++i) {
            v0[i] = uint16_t(3 * r0[i] + r1[i]);
            v1[i] = uint16_t(2 * (r1[i] + r2[i]));
            v2[i] = uint16_t(r2[i] + 3 * r3[i]);
        }
        const uint16_t* combined[3] = {v0, v1, v2};
        for (int k = 0; k < 3; ++k) {
            const uint16_t* s = combined[k];
            uint8_t* d = dst.ptr<uint8_t>(3 * g + k);
            for (int x = 0; x < groups_x; ++x) {
                const uint16_t* p = s + 12 * x;
                uint8_t* o = d + 9 * x;
                for (int c = 0; c < 3; ++c) {
                    o[c] = sixteenths_to_byte(3u * p[c] + p[3 + c]);
                    o[3 + c] = sixteenths_to_byte(2u * (p[3 + c] + p[6 + c]));
                    o[6 + c] = sixteenths_to_byte(p[6 + c] + 3u * p[9 + c]);
                }
            }
        }
    }
}

}  // namespace

bool reduces_by_three_quarters(const cv::Mat& src, cv::Size size) {
    return src.type() == CV_8UC3 && src.cols % 4 == 0 && src.rows % 4 == 0 && size.width * 4 == src.cols * 3 &&
           size.height * 4 == src.rows * 3 && size.width > 0 && size.height > 0;
}

cv::Mat reduce_area(const cv::Mat& src, cv::Size size) {
    cv::Mat dst;
    if (reduces_by_three_quarters(src, size)) {
        dst.create(size, CV_8UC3);
        reduce_three_quarters(src, dst);
    } else {
        cv::resize(src, dst, size, 0.0, 0.0, cv::INTER_AREA);
    }
    return dst;
}

}  // namespace qex
