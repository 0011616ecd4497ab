// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/flow_dis.hpp"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace qex {

namespace {

cv::Ptr<cv::DISOpticalFlow> make_dis(DisPreset preset) {
    switch (preset) {
        case DisPreset::Ultrafast: return cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
        case DisPreset::Fast: return cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
        case DisPreset::Medium: return cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
        case DisPreset::Fine: {
            cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
            dis->setFinestScale(1);
            dis->setPatchStride(5);
            return dis;
        }
    }
    return cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
}

cv::Mat grey(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// `field` (CV_32FC1 or CV_32FC2) read at (x + d.x, y + d.y) for every pixel of the grid.
cv::Mat sample_along(const cv::Mat& field, const cv::Mat& dx, const cv::Mat& dy) {
    cv::Mat map_x(dx.size(), CV_32F);
    cv::Mat map_y(dy.size(), CV_32F);
    for (int y = 0; y < dx.rows; ++y) {
        const float* px = dx.ptr<float>(y);
        const float* py = dy.ptr<float>(y);
        float* mx = map_x.ptr<float>(y);
        float* my = map_y.ptr<float>(y);
        for (int x = 0; x < dx.cols; ++x) {
            mx[x] = static_cast<float>(x) + px[x];
            my[x] = static_cast<float>(y) + py[x];
        }
    }
    cv::Mat out;
    cv::remap(field, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// How surely each point of the source frame is hidden in the other frame, in [0, 1]: its flow
// there and the other frame's flow back do not cancel (the usual test, with a tolerance that
// grows with the motion).
cv::Mat hidden_in_other(const cv::Mat& forward, const cv::Mat& backward) {
    cv::Mat f[2];
    cv::split(forward, f);
    const cv::Mat back = sample_along(backward, f[0], f[1]);
    cv::Mat hidden(forward.size(), CV_32F);
    for (int y = 0; y < forward.rows; ++y) {
        const cv::Vec2f* a = forward.ptr<cv::Vec2f>(y);
        const cv::Vec2f* b = back.ptr<cv::Vec2f>(y);
        float* o = hidden.ptr<float>(y);
        for (int x = 0; x < forward.cols; ++x) {
            const float ex = a[x][0] + b[x][0];
            const float ey = a[x][1] + b[x][1];
            const float err = ex * ex + ey * ey;
            const float tol = 0.01f * (a[x].dot(a[x]) + b[x].dot(b[x])) + 0.5f;
            o[x] = std::clamp(err / tol - 1.0f, 0.0f, 1.0f);
        }
    }
    return hidden;
}

}  // namespace

const char* dis_preset_name(DisPreset preset) {
    switch (preset) {
        case DisPreset::Ultrafast: return "ultrafast";
        case DisPreset::Fast: return "fast";
        case DisPreset::Medium: return "medium";
        case DisPreset::Fine: return "fine";
    }
    return "?";
}

DisFlow::DisFlow(const DisFlowSettings& settings)
    : _settings(settings), _dis(make_dis(settings.preset)) {}

std::string DisFlow::description() const {
    return std::string("DIS optical flow (") + dis_preset_name(_settings.preset) + ", " +
           (_settings.mask == DisMask::Consistency ? "consistency mask" : "prior mask") + ")";
}

std::vector<FlowEstimate> DisFlow::estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                                 const std::vector<float>& timesteps) {
    if (frame0.image.size() != frame1.image.size() || frame0.image.type() != CV_8UC3 ||
        frame1.image.type() != CV_8UC3)
        throw std::invalid_argument("DisFlow: two BGR images of one size are needed");
    const cv::Mat g0 = grey(frame0.image);
    const cv::Mat g1 = grey(frame1.image);
    cv::Mat f01;
    cv::Mat f10;
    _dis->calc(g0, g1, f01);
    _dis->calc(g1, g0, f10);

    cv::Mat hidden0;  // points of frame 0 that frame 1 does not show
    cv::Mat hidden1;  // points of frame 1 that frame 0 does not show
    if (_settings.mask == DisMask::Consistency) {
        hidden0 = hidden_in_other(f01, f10);
        hidden1 = hidden_in_other(f10, f01);
    }

    const int h = frame0.image.rows;
    const int w = frame0.image.cols;
    const size_t n = size_t(h) * size_t(w);
    std::vector<FlowEstimate> out;
    out.reserve(timesteps.size());
    for (const float t : timesteps) {
        FlowEstimate e{FlowField::uninitialized({1, 4, h, w}), BlendMask::uninitialized({1, 1, h, w})};
        cv::Mat t0x(h, w, CV_32F, e.flow.data());
        cv::Mat t0y(h, w, CV_32F, e.flow.data() + n);
        cv::Mat t1x(h, w, CV_32F, e.flow.data() + 2 * n);
        cv::Mat t1y(h, w, CV_32F, e.flow.data() + 3 * n);
        const float a = -(1.0f - t) * t;
        const float b = t * t;
        const float c = (1.0f - t) * (1.0f - t);
        const float d = -t * (1.0f - t);
        for (int y = 0; y < h; ++y) {
            const cv::Vec2f* p01 = f01.ptr<cv::Vec2f>(y);
            const cv::Vec2f* p10 = f10.ptr<cv::Vec2f>(y);
            float* o0x = t0x.ptr<float>(y);
            float* o0y = t0y.ptr<float>(y);
            float* o1x = t1x.ptr<float>(y);
            float* o1y = t1y.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                o0x[x] = a * p01[x][0] + b * p10[x][0];
                o0y[x] = a * p01[x][1] + b * p10[x][1];
                o1x[x] = c * p01[x][0] + d * p10[x][0];
                o1y[x] = c * p01[x][1] + d * p10[x][1];
            }
        }

        cv::Mat mask(h, w, CV_32F, e.mask.data());
        if (_settings.mask == DisMask::Prior) {
            mask.setTo(1.0f - t);
        } else {
            // The weight of each frame is its prior weight, taken away where the point read from
            // the *other* frame is hidden in this one.
            const cv::Mat seen_only_in_0 = sample_along(hidden0, t0x, t0y);
            const cv::Mat seen_only_in_1 = sample_along(hidden1, t1x, t1y);
            constexpr float EPS = 1e-3f;
            for (int y = 0; y < h; ++y) {
                const float* o0 = seen_only_in_0.ptr<float>(y);
                const float* o1 = seen_only_in_1.ptr<float>(y);
                float* m = mask.ptr<float>(y);
                for (int x = 0; x < w; ++x) {
                    const float w0 = (1.0f - t) * (1.0f - o1[x]);
                    const float w1 = t * (1.0f - o0[x]);
                    m[x] = (w0 + EPS * (1.0f - t)) / (w0 + w1 + EPS);
                }
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace qex
