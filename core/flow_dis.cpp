// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/flow_dis.hpp"

#include "core/static_gate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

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

// DIS matches single-channel 8-bit images, so colour is dropped before the flow is computed.
cv::Mat grey(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// What DIS is given to follow: half the grey image and half its morphological gradient over 7 x 7
// (the largest minus the smallest value around each pixel). A thin or small object (a bar, a
// wire, a bullet) is a wide band in the gradient, so it survives the coarse levels of the
// pyramid where its one or two pixels vanish, and DIS follows it as far as it follows a large
// one (a thin bar at 20 pixels per pair at the flow's size instead of 4; a 7 x 7 band followed
// more of the rendered thin-bar cases than 5 x 5 or 3 x 3 at the same cost on recorded games);
// the band moves with the object, so the flow stays the object's.
cv::Mat with_thin_structures(const cv::Mat& grey8) {
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
    cv::Mat gradient;
    cv::morphologyEx(grey8, gradient, cv::MORPH_GRADIENT, k, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::Mat mixed;
    cv::addWeighted(grey8, 0.5, gradient, 0.5, 0.0, mixed);
    return mixed;
}

// `field` (CV_32FC1 or CV_32FC2) read at (x + d.x, y + d.y) for every pixel of the grid.
cv::Mat sample_along(const cv::Mat& field, const cv::Mat& dx, const cv::Mat& dy) {
    // remap wants absolute positions while the flow holds offsets, so the pixel's own position is
    // added: x = 10 with an offset of -2.5 reads column 7.5.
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
    // Positions outside the field read its nearest edge value, so motion leaving the frame does
    // not bring in zeros.
    cv::remap(field, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// How surely each point of the source frame is hidden in the other frame, in [0, 1]: its flow
// there and the other frame's flow back do not cancel (the usual test, with a tolerance that
// grows with the motion).
cv::Mat hidden_in_other(const cv::Mat& forward, const cv::Mat& backward) {
    cv::Mat f[2];
    cv::split(forward, f);
    // The backward flow is read where the forward flow lands, not at the same pixel; only there
    // are the two expected to cancel.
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
            // The 0.5 keeps the divisor above zero where nothing moves. For a = (10, 0) and b =
            // (-8, 0), err is 4 and tol is 0.01 * 164 + 0.5 = 2.14, which gives 0.87; with b =
            // (-9, 0), err is 1, below tol, which gives 0.
            const float tol = 0.01f * (a[x].dot(a[x]) + b[x].dot(b[x])) + 0.5f;
            o[x] = std::clamp(err / tol - 1.0f, 0.0f, 1.0f);
        }
    }
    return hidden;
}


// Photometric cost of the motion of every point of the source frame: how far its grey value is
// from the other frame's at the point its flow leads to. Per point, not averaged: a thin object's
// points are tracked even where the flow around them (spread over the background by the
// estimator's patches) is wrong.
cv::Mat source_cost(const cv::Mat& grey_src, const cv::Mat& grey_dst, const cv::Mat& flow) {
    cv::Mat f[2];
    cv::split(flow, f);
    const cv::Mat landed = sample_along(grey_dst, f[0], f[1]);
    cv::Mat cost;
    cv::absdiff(grey_src, landed, cost);
    return cost;
}

// The same cost for a displacement given at the generated frame's own grid: frame 0 read at
// x + (t0x, t0y) against frame 1 read at x + (t1x, t1y).
cv::Mat midpoint_cost(const cv::Mat& grey0, const cv::Mat& grey1, const cv::Mat& t0x, const cv::Mat& t0y,
                      const cv::Mat& t1x, const cv::Mat& t1y) {
    cv::Mat cost;
    cv::absdiff(sample_along(grey0, t0x, t0y), sample_along(grey1, t1x, t1y), cost);
    cv::blur(cost, cost, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    return cost;
}

// midpoint_cost for one displacement shared by every pixel: frame 0 read at x + d0 against frame
// 1 read at x + d1 (a translation, cheaper than reading along per-pixel maps).
cv::Mat shifted_cost(const cv::Mat& grey0, const cv::Mat& grey1, cv::Vec2f d0, cv::Vec2f d1) {
    // Bilinear reading at x + d is the same blend of four whole-pixel shifts everywhere: four
    // views of the image with its edges replicated outwards.
    const auto shifted = [](const cv::Mat& grey, cv::Vec2f d) {
        const float fx = std::floor(d[0]), fy = std::floor(d[1]);
        const float wx = d[0] - fx, wy = d[1] - fy;
        const int ix = int(fx), iy = int(fy);
        const int pad_x = std::abs(ix) + 1, pad_y = std::abs(iy) + 1;
        cv::Mat padded;
        cv::copyMakeBorder(grey, padded, pad_y, pad_y, pad_x, pad_x, cv::BORDER_REPLICATE);
        const auto view = [&](int dx, int dy) {
            return padded(cv::Rect(pad_x + ix + dx, pad_y + iy + dy, grey.cols, grey.rows));
        };
        cv::Mat top, bottom;
        cv::addWeighted(view(0, 0), 1.0 - wx, view(1, 0), wx, 0.0, top);
        cv::addWeighted(view(0, 1), 1.0 - wx, view(1, 1), wx, 0.0, bottom);
        cv::Mat out;
        cv::addWeighted(top, 1.0 - wy, bottom, wy, 0.0, out);
        return out;
    };
    cv::Mat cost;
    cv::absdiff(shifted(grey0, d0), shifted(grey1, d1), cost);
    cv::blur(cost, cost, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    return cost;
}

// Motion vectors (frame 0 to frame 1) of the frame at time t, each with its cost, chosen per
// pixel as the cheapest of the candidates offered to it.
struct MidMotion {
    cv::Mat vx, vy, cost;  // CV_32F each
};

// Offers every point of a source frame's flow to the pixel of the frame at time t where the point
// lies at that time (the four pixels around that place): a thin or small object that moves further than its own
// size is found there, where the flows at the pixel itself show only what lies behind it.
// `sign` is +1 for frame 0's flow towards frame 1 (the point lies at p + t F there) and -1 for
// frame 1's flow towards frame 0 (at p + (1 - t) F, motion -F).
void offer_projected(const cv::Mat& flow, const cv::Mat& cost, const cv::Mat& cost_still, float travel, float sign,
                     MidMotion& mid) {
    const int h = flow.rows;
    const int w = flow.cols;
    float* best = mid.cost.ptr<float>();  // all three continuous, h x w
    float* vx = mid.vx.ptr<float>();
    float* vy = mid.vy.ptr<float>();
    for (int y = 0; y < h; ++y) {
        const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
        const float* c = cost.ptr<float>(y);
        const float* still = cost_still.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            // A point that standing still explains as well as its flow stays where it is,
            // whatever its flow says (a repeated pattern, a row of icons, matched one step on).
            if (still[x] <= c[x] + 1.0f) continue;
            const float qx = static_cast<float>(x) + travel * f[x][0];
            const float qy = static_cast<float>(y) + travel * f[x][1];
            if (!(qx > -1.0f && qx < static_cast<float>(w) && qy > -1.0f && qy < static_cast<float>(h))) continue;
            // The four pixels around the landing place, so that a line of points leaves no gaps
            // (q > -1, so truncating q + 1 is the floor).
            const int x0 = static_cast<int>(qx + 1.0f) - 1;
            const int y0 = static_cast<int>(qy + 1.0f) - 1;
            const float mx = sign * f[x][0], my = sign * f[x][1], cx = c[x];
            const int xa = std::max(x0, 0), xb = std::min(x0 + 1, w - 1);
            const int ya = std::max(y0, 0), yb = std::min(y0 + 1, h - 1);
            for (int ty = ya; ty <= yb; ++ty) {
                const size_t row = size_t(ty) * size_t(w);
                for (int tx = xa; tx <= xb; ++tx) {
                    const size_t i = row + size_t(tx);
                    if (cx < best[i]) {
                        best[i] = cx;
                        vx[i] = mx;
                        vy[i] = my;
                    }
                }
            }
        }
    }
}




// The motion most of the frame shares (a scrolling view, a panning camera): the median of frame
// 0's flow over a grid of its points, each axis on its own.
cv::Vec2f dominant_motion(const cv::Mat& f01) {
    std::vector<float> xs, ys;
    xs.reserve(size_t(f01.rows / 4 + 1) * size_t(f01.cols / 4 + 1));
    ys.reserve(xs.capacity());
    for (int y = 2; y < f01.rows; y += 4) {
        const cv::Vec2f* f = f01.ptr<cv::Vec2f>(y);
        for (int x = 2; x < f01.cols; x += 4) {
            xs.push_back(f[x][0]);
            ys.push_back(f[x][1]);
        }
    }
    if (xs.empty()) return {0.0f, 0.0f};
    std::nth_element(xs.begin(), xs.begin() + long(xs.size() / 2), xs.end());
    std::nth_element(ys.begin(), ys.begin() + long(ys.size() / 2), ys.end());
    return {xs[xs.size() / 2], ys[ys.size() / 2]};
}

// The motion of the frame at time t (frame 0 to frame 1, per pixel) and its displacements into
// both frames, written to t0x ... t1y, from the two flows:
// - every point of either frame that its flow explains better than standing still is carried to
//   the pixels where it lies at time t; a point that its flow tracked well (low photometric
//   cost) claims them, so a thin or small object that moves further than its own size is found
//   where it is at time t;
// - on an edge that stays put (a HUD, text on a translucent panel) standing still is taken when
//   it costs no more than what was carried there: such content is in front of what moves;
// - elsewhere, where no point was tracked well, the cheapest of what was carried there,
//   standing still, the combination of both flows at the pixel itself (already in t0x ...) and
//   the motion most of the frame shares;
// - a tracked point's motion gives way to the shared motion where that is near it (within
//   NEAR_SHARED) and explains the pixel better: DIS's patches are noisy on repeated pixel-art
//   tiles of a scrolling map, and the exact shared motion keeps them sharp; a thin or small
//   object that moves otherwise than the view keeps its own.
// With `mask`, the weight of each frame follows where the pixel's point is visible: in frame 0
// when frame 0's flow at the place read there agrees with the motion, in frame 1 likewise.
void project_motion(const cv::Mat& f01, const cv::Mat& f10, const cv::Mat& grey0, const cv::Mat& grey1,
                    const cv::Mat& cost01, const cv::Mat& cost10, const cv::Mat& still_cost,
                    const cv::Mat& static_edges, float t, cv::Mat& t0x, cv::Mat& t0y, cv::Mat& t1x,
                    cv::Mat& t1y, cv::Mat* mask) {
    constexpr float TRACKED = 24.0f;  // mean grey difference below which a point counts as tracked
    constexpr float STILL_MARGIN = 2.0f;
    const int h = f01.rows;
    const int w = f01.cols;
    const float inf = std::numeric_limits<float>::infinity();
    MidMotion mid{cv::Mat::zeros(h, w, CV_32F), cv::Mat::zeros(h, w, CV_32F), cv::Mat(h, w, CV_32F, cv::Scalar(inf))};
    cv::Mat point_still;  // per point, not averaged, as the carried points' costs
    cv::absdiff(grey0, grey1, point_still);
    offer_projected(f01, cost01, point_still, t, 1.0f, mid);
    offer_projected(f10, cost10, point_still, 1.0f - t, -1.0f, mid);
    const cv::Mat lin_cost = midpoint_cost(grey0, grey1, t0x, t0y, t1x, t1y);
    constexpr float NEAR_SHARED = 6.0f;  // pixels at the flow's size
    cv::Vec2f shared = dominant_motion(f01);
    cv::Mat shared_cost = shifted_cost(grey0, grey1, -t * shared, (1.0f - t) * shared);
    {
        // A view that scrolls by whole pixels is read without resampling when that explains the
        // frames better on the whole.
        // (A median that is already whole, as a view standing still gives, needs no second look.)
        const cv::Vec2f whole(std::round(shared[0]), std::round(shared[1]));
        if (whole != shared) {
            cv::Mat whole_cost = shifted_cost(grey0, grey1, -t * whole, (1.0f - t) * whole);
            if (cv::mean(whole_cost)[0] < cv::mean(shared_cost)[0]) {
                shared = whole;
                shared_cost = whole_cost;
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        const float* lc = lin_cost.ptr<float>(y);
        const float* sc = still_cost.ptr<float>(y);
        const uint8_t* edge = static_edges.ptr<uint8_t>(y);
        float* vx = mid.vx.ptr<float>(y);
        float* vy = mid.vy.ptr<float>(y);
        const float* best = mid.cost.ptr<float>(y);
        float* o0x = t0x.ptr<float>(y);
        float* o0y = t0y.ptr<float>(y);
        float* o1x = t1x.ptr<float>(y);
        float* o1y = t1y.ptr<float>(y);
        const float* shc = shared_cost.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            float mx = vx[x], my = vy[x];
            if (edge[x] != 0 && sc[x] <= best[x] + STILL_MARGIN) {
                mx = my = 0.0f;
            } else if (!(best[x] < TRACKED)) {
                float c = best[x];
                if (lc[x] < c) {
                    c = lc[x];
                    mx = o1x[x] - o0x[x];
                    my = o1y[x] - o0y[x];
                }
                if (shc[x] < c) {
                    c = shc[x];
                    mx = shared[0];
                    my = shared[1];
                }
                if (sc[x] <= c + STILL_MARGIN) mx = my = 0.0f;
            } else if (shc[x] < best[x] &&
                       (mx - shared[0]) * (mx - shared[0]) + (my - shared[1]) * (my - shared[1]) <
                           NEAR_SHARED * NEAR_SHARED) {
                mx = shared[0];
                my = shared[1];
            }
            vx[x] = mx;
            vy[x] = my;
            o0x[x] = -t * mx;
            o0y[x] = -t * my;
            o1x[x] = (1.0f - t) * mx;
            o1y[x] = (1.0f - t) * my;
        }
    }
    if (mask == nullptr) return;
    const cv::Mat at0 = sample_along(f01, t0x, t0y);  // frame 0's flow where the pixel reads frame 0
    const cv::Mat at1 = sample_along(f10, t1x, t1y);
    constexpr float EPS = 1e-3f;
    for (int y = 0; y < h; ++y) {
        const cv::Vec2f* a = at0.ptr<cv::Vec2f>(y);
        const cv::Vec2f* b = at1.ptr<cv::Vec2f>(y);
        const float* vx = mid.vx.ptr<float>(y);
        const float* vy = mid.vy.ptr<float>(y);
        float* m = mask->ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const float v2 = vx[x] * vx[x] + vy[x] * vy[x];
            const float tol = 0.02f * v2 + 1.0f;
            const float e0x = a[x][0] - vx[x], e0y = a[x][1] - vy[x];
            const float e1x = b[x][0] + vx[x], e1y = b[x][1] + vy[x];
            const float seen0 = 1.0f - std::clamp((e0x * e0x + e0y * e0y) / tol - 1.0f, 0.0f, 1.0f);
            const float seen1 = 1.0f - std::clamp((e1x * e1x + e1y * e1y) / tol - 1.0f, 0.0f, 1.0f);
            const float w0 = (1.0f - t) * seen0;
            const float w1 = t * seen1;
            m[x] = (w0 + EPS * (1.0f - t)) / (w0 + w1 + EPS);
        }
    }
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
    : _settings(settings), _dis(make_dis(settings.preset)) {
    if (settings.finest_scale >= 0) _dis->setFinestScale(settings.finest_scale);
    if (settings.patch_stride > 0) _dis->setPatchStride(settings.patch_stride);
}

std::string DisFlow::description() const {
    // The finest level shows only where it was chosen (dis_finest_scale_for), not the preset's own.
    std::string level =
        _settings.finest_scale >= 0 ? ", finest level " + std::to_string(_settings.finest_scale) : "";
    if (_settings.patch_stride > 0) level += ", a patch every " + std::to_string(_settings.patch_stride) + " pixels";
    return std::string("DIS optical flow (") + dis_preset_name(_settings.preset) + level + ", " +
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
    if (_settings.thin_structures) {
        const cv::Mat t0 = with_thin_structures(g0), t1 = with_thin_structures(g1);
        _dis->calc(t0, t1, f01);
        _dis->calc(t1, t0, f10);
    } else {
        _dis->calc(g0, g1, f01);
        _dis->calc(g1, g0, f10);
    }

    const bool projected = _settings.motion == DisMotion::Projected;
    cv::Mat hidden0;  // points of frame 0 that frame 1 does not show
    cv::Mat hidden1;  // points of frame 1 that frame 0 does not show
    if (_settings.mask == DisMask::Consistency && !projected) {
        hidden0 = hidden_in_other(f01, f10);
        hidden1 = hidden_in_other(f10, f01);
    }

    const int h = frame0.image.rows;
    const int w = frame0.image.cols;
    const size_t n = size_t(h) * size_t(w);
    cv::Mat grey0, grey1, cost01, cost10, still_cost, static_edges;
    if (projected) {
        static_edges = edges_that_stay(g0, g1);
        // Costs compare slightly smoothed grey values: a thin object's samples then depend little
        // on where between two pixels it lies in each frame.
        g0.convertTo(grey0, CV_32F);
        g1.convertTo(grey1, CV_32F);
        cv::GaussianBlur(grey0, grey0, cv::Size(3, 3), 0.8, 0.8, cv::BORDER_REPLICATE);
        cv::GaussianBlur(grey1, grey1, cv::Size(3, 3), 0.8, 0.8, cv::BORDER_REPLICATE);
        cost01 = source_cost(grey0, grey1, f01);
        cost10 = source_cost(grey1, grey0, f10);
        cv::absdiff(grey0, grey1, still_cost);
        cv::blur(still_cost, still_cost, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    }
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
        if (projected) {
            if (_settings.mask == DisMask::Prior) mask.setTo(1.0f - t);
            project_motion(f01, f10, grey0, grey1, cost01, cost10, still_cost, static_edges, t, t0x, t0y, t1x, t1y,
                           _settings.mask == DisMask::Consistency ? &mask : nullptr);
            out.push_back(std::move(e));
            continue;
        }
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
