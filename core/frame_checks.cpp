#include "core/frame_checks.hpp"

namespace qex {

cv::Mat continuous_bgr(const cv::Mat& image) {
    CV_Assert(image.type() == CV_8UC3);
    return image.isContinuous() ? image : image.clone();
}

PlaneView planes_of(const Tensor& tensor) {
    CV_Assert(tensor.rank() == 4 || tensor.rank() == 3);
    const size_t first = tensor.rank() == 4 ? 1 : 0;
    CV_Assert(tensor.rank() == 3 || tensor.dim(0) >= 1);
    return PlaneView{tensor.data(), tensor.dim(first), tensor.dim(first + 1), tensor.dim(first + 2)};
}

cv::Size checked_warp_size(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                           const BlendMask& mask) {
    CV_Assert(flow.rank() == 4 && flow.dim(1) == 4);
    const int h = static_cast<int>(flow.dim(2));
    const int w = static_cast<int>(flow.dim(3));
    CV_Assert(lr0.rows == h && lr0.cols == w && lr1.rows == h && lr1.cols == w);
    CV_Assert(mask.size() >= static_cast<size_t>(h) * static_cast<size_t>(w));
    return cv::Size(w, h);
}

}  // namespace qex
