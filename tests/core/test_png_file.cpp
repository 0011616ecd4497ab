// SPDX-License-Identifier: GPL-3.0-or-later
// PNG files in and out: what is written reads back byte for byte; files of every kind another
// program writes (16-bit, palette, grey, alpha, interlaced) read as the 8-bit BGR picture they
// hold; bad files and unwritable places end in an error that names the file and the reason.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "core/png_file.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;

class PngFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/png-file-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // ImageMagick's convert with `options` from one file to another (scripts/setup installs it).
    void convert(const std::string& from, const std::string& options, const std::string& to) const {
        const std::string target = to.find(':') != std::string::npos ? to : path(to);
        const std::string command = "convert '" + path(from) + "' " + options + " '" + target + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    fs::path dir;
};

// The header's bit depth, colour type and interlace method: what kind of file convert wrote.
struct Kind {
    int depth, colour, interlace;
    bool operator==(const Kind&) const = default;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.depth << " bits, colour type " << k.colour << ", interlace " << k.interlace; }
Kind kind_of(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[29] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return Kind{header[24], header[25], header[28]};
}

cv::Mat noise(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 256);
    return m;
}

TEST_F(PngFile, WhatIsWrittenReadsBackAsItWas) {
    const cv::Mat bgr = noise(37, 53, CV_8UC3);
    write_png(path("bgr.png"), bgr);
    EXPECT_EQ(cv::norm(read_png(path("bgr.png")), bgr, cv::NORM_INF), 0.0);

    // A region of a larger image (rows with a stride) is written as the region.
    const cv::Mat large = noise(80, 90, CV_8UC3);
    write_png(path("roi.png"), large(cv::Rect(7, 9, 40, 30)));
    EXPECT_EQ(cv::norm(read_png(path("roi.png")), large(cv::Rect(7, 9, 40, 30)), cv::NORM_INF), 0.0);

    // Grey and BGRA: read back as BGR, the grey in all three channels, the alpha dropped.
    const cv::Mat grey = noise(20, 30, CV_8UC1);
    write_png(path("grey.png"), grey);
    cv::Mat grey_bgr;
    cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(cv::norm(read_png(path("grey.png")), grey_bgr, cv::NORM_INF), 0.0);
    const cv::Mat bgra = noise(20, 30, CV_8UC4);
    write_png(path("bgra.png"), bgra);
    cv::Mat bgra_bgr;
    cv::cvtColor(bgra, bgra_bgr, cv::COLOR_BGRA2BGR);
    EXPECT_EQ(cv::norm(read_png(path("bgra.png")), bgra_bgr, cv::NORM_INF), 0.0);
}

TEST_F(PngFile, FilesOfEveryKindReadAsTheirEightBitPicture) {
    // Few colours, so that the palette file holds them all exactly.
    cv::Mat picture(24, 40, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 8 * 60), uchar(y / 6 * 80), uchar((x + y) % 3 * 120));
    write_png(path("picture.png"), picture);
    const struct {
        const char* what;
        const char* options;
        const char* format;  // convert's output format
        Kind kind;
    } kinds[] = {
        {"16 bits a sample", "-depth 16", "PNG48:", {16, 2, 0}},
        {"palette", "", "PNG8:", {8, 3, 0}},
        {"interlaced", "-interlace PNG", "PNG24:", {8, 2, 1}},
        {"with an alpha channel", "-alpha set -channel A -evaluate set 50% +channel", "PNG32:", {8, 6, 0}},
        {"palette with transparency", "-alpha set -channel A -evaluate set 50% +channel", "PNG8:", {8, 3, 0}},
    };
    for (const auto& k : kinds) {
        convert("picture.png", k.options, k.format + path("kind.png"));
        EXPECT_EQ(kind_of(path("kind.png")), k.kind) << k.what;
        EXPECT_EQ(cv::norm(read_png(path("kind.png")), picture, cv::NORM_INF), 0.0) << k.what;
    }
    // Grey of 1 bit a sample: black and white.
    cv::Mat bw(16, 24, CV_8UC1, cv::Scalar(0));
    bw(cv::Rect(0, 0, 12, 16)) = 255;
    write_png(path("bw8.png"), bw);
    convert("bw8.png", "-type bilevel", "bw1.png");
    EXPECT_EQ(kind_of(path("bw1.png")), (Kind{1, 0, 0}));
    cv::Mat bw_bgr;
    cv::cvtColor(bw, bw_bgr, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(cv::norm(read_png(path("bw1.png")), bw_bgr, cv::NORM_INF), 0.0);
}

TEST_F(PngFile, BadFilesAndPlacesEndInAnErrorNamingTheFileAndWhy) {
    { std::ofstream(path("text.png")) << "not a picture\n"; }
    write_png(path("whole.png"), noise(64, 64, CV_8UC3));
    fs::copy_file(path("whole.png"), path("cut.png"));
    fs::resize_file(path("cut.png"), fs::file_size(path("whole.png")) / 2);
    const cv::Mat wide = noise(1, PNG_MAX_SIDE + 1, CV_8UC1);
    write_png(path("wide.png"), wide);
    // A small file whose header says 16384 x 16384 (the header's checksum made to fit): refused
    // before anything is allocated for it.
    write_png(path("large.png"), noise(2, 2, CV_8UC3));
    {
        std::fstream large(path("large.png"), std::ios::in | std::ios::out | std::ios::binary);
        std::string header(33, '\0');
        large.read(header.data(), 33);
        for (int at : {16, 20}) {
            header[size_t(at)] = 0;
            header[size_t(at) + 1] = 0;
            header[size_t(at) + 2] = char(0x40);
            header[size_t(at) + 3] = 0;
        }
        uint32_t crc = 0xffffffffu;  // over the chunk's type and data
        for (size_t i = 12; i < 29; ++i) {
            crc ^= uint8_t(header[i]);
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xffffffffu;
        for (int b = 0; b < 4; ++b) header[size_t(29 + b)] = char((crc >> (24 - 8 * b)) & 0xff);
        large.seekp(0);
        large.write(header.data(), 33);
    }
    const std::pair<std::string, std::string> reads[] = {
        {"text.png", "text.png: not a PNG file"},
        {"cut.png", "cut.png: "},
        {"none.png", "none.png: No such file or directory"},
        {"wide.png", "a picture of 16385x1 pixels (at most 16384 a side)"},
        {"large.png", "a picture of 16384x16384 pixels (at most 67108864 in all)"},
    };
    for (const auto& [name, error] : reads) {
        try {
            read_png(path(name));
            ADD_FAILURE() << name << " was read";
        } catch (const PngError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot read " + path(name)), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
    }
    const std::pair<std::string, cv::Mat> writes[] = {
        {"/nonexistent/dir/out.png", noise(4, 4, CV_8UC3)},
        {path("float.png"), cv::Mat(4, 4, CV_32FC3, cv::Scalar::all(0.5))},
        {path("empty.png"), cv::Mat()},
    };
    for (const auto& [file, image] : writes) {
        EXPECT_THROW(write_png(file, image), PngError) << file;
        EXPECT_FALSE(fs::exists(file)) << file;
    }
}

// (Linux's: a file size limit stands in for a full disk in a forked child, and /dev/full.)
#if !defined(_WIN32)
// The write fails half way (the file size limit stands in for a full disk): the picture that
// was there before is still there, whole, and no temporary file is left (the file was
// removed, so `qex --upscale X X` lost X). A device is written as it is and never removed.
TEST_F(PngFile, AFailedWriteLeavesTheFileItWouldReplace) {
    const std::string target = path("frame.png");
    write_png(target, noise(48, 64, CV_8UC3));
    const cv::Mat before = read_png(target);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16 * 1024, 16 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            write_png(target, noise(480, 640, CV_8UC3));  // about 900 KB
        } catch (const PngError& e) {
            _exit(std::string(e.what()) == "cannot write " + target + ": File too large" ? 0 : 2);
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with the system's reason";
    EXPECT_EQ(cv::norm(read_png(target), before, cv::NORM_INF), 0.0) << "the old picture changed";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "a temporary file was left";

    try {
        write_png("/dev/full", noise(8, 8, CV_8UC3));
        ADD_FAILURE() << "written to /dev/full";
    } catch (const PngError& e) {
        EXPECT_STREQ(e.what(), "cannot write /dev/full: No space left on device");
    }
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

#endif

}  // namespace
}  // namespace qex
