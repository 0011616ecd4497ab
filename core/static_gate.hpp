// SPDX-License-Identifier: GPL-3.0-or-later
// Static content stays still: HUDs, panels, text and any part of the picture that does not
// change between the two frames must come out of a generated frame exactly as it is in them.
// A flow backend may still displace such pixels (a network sees motion next to them, DIS
// propagates a neighbour's motion into flat areas), which smears text and panel edges.
//
// keep_static_still finds the pixels whose whole neighbourhood (radius `radius`) is unchanged
// between the two frames (every channel within `tolerance`) and there sets both flows to zero
// and the mask to exactly the nearer frame (1 for t < 0.5, else 0), so the warp copies that
// frame's pixel: no resampling, and no rounding of a blend of two equal values. With keep_moving,
// a pixel that the estimate moves by more than half a pixel keeps its motion: for a backend that
// carries thin objects across places that are unchanged because the object is there in neither
// frame (FlowEstimator::carries_thin_objects).
#pragma once

#include <cstddef>

#include "core/flow_estimator.hpp"

namespace qex {

// A radius of 1 measured better than 2 or 4 on recorded games and GUI-like content
// (bench/flow_quality.cpp): more static pixels stay exact and moving content loses nothing.
struct StaticGateSettings {
    int tolerance = 2;  // largest per-channel difference that counts as unchanged
    int radius = 1;     // pixels: a change this close keeps a pixel's flow
    bool keep_moving = false;
};

// lr0 and lr1: the two frames (CV_8UC3) of the estimate's size. Returns how many pixels were
// made still.
size_t keep_static_still(const cv::Mat& lr0, const cv::Mat& lr1, float timestep, FlowEstimate& estimate,
                         const StaticGateSettings& settings = {});

// The static map alone: 255 where keep_static_still would hold a pixel still, else 0 (CV_8UC1).
cv::Mat static_region_map(const cv::Mat& lr0, const cv::Mat& lr1, const StaticGateSettings& settings = {});

// The same rule on a generated frame at its own (display) size. keep_static_still works at the
// flow's size, and the flow enlarged to the display size still reaches a few display pixels into
// still panels beside moving content (a scrolling map next to a side panel). Here every pixel
// that is unchanged between frame0 and frame1 (every channel within `tolerance`) is set to the
// nearer frame's pixel (frame0 for t < 0.5, else frame1), as in both frames; such pixels then
// come out as blending would make them, and no worse. All three images: CV_8UC3 of one size.
// `still` (CV_8UC1, any size; enlarged by nearest neighbour), when given, limits this to where it
// is non-zero: where the flow holds the pixel still, so that a thin object carried across an
// unchanged place (there in neither frame) is not taken out again.
void keep_unchanged_pixels(const cv::Mat& frame0, const cv::Mat& frame1, float timestep, cv::Mat& generated,
                           int tolerance = StaticGateSettings{}.tolerance, const cv::Mat& still = cv::Mat());

// Pixels on a strong edge (a grey step of about 48 levels or more from one pixel to the next) at
// the same place, with the same direction and strength, in both grey frames (CV_8UC1, one
// size): the structure of HUDs, counters, text and panel frames, which stays put
// while what lies behind a translucent panel moves. CV_8UC1, 255 on such edges and one pixel
// around them, else 0.
cv::Mat edges_that_stay(const cv::Mat& grey0, const cv::Mat& grey1);

// 255 where every displacement of the flow (1 x 4 x h x w) is at most half a pixel, else 0.
cv::Mat still_flow_map(const FlowField& flow, int h, int w);

}  // namespace qex
