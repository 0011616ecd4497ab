// SPDX-License-Identifier: GPL-3.0-or-later
// The native library as a file and its context: what it links against and exports, the version
// text, the context's fields and buffers, and what turbo_init does when it cannot allocate.
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/native/native_exports.hpp"

namespace qex::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The file checks read the library with the host's binary tools; the Windows build's DLL is
// checked the same way on the build machine (tests/windows/check_native_dll).
#if !defined(_WIN32)
// Standard output of a command run by the shell on fixed arguments (the library path is ours).
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

TEST(NativeLibraryFile, NeedsOnlyTheCLibrary) {
    const std::string dynamic = run("readelf -d " + quoted(native_library_path()));
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
    // Sanitizer builds link their runtime into every object.
    auto is_sanitizer_runtime = [](const std::string& name) {
        for (const char* prefix : {"libasan.so", "libubsan.so", "libtsan.so", "liblsan.so"}) {
            if (name.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    std::set<std::string> libraries;
    std::istringstream lines(dynamic);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const size_t open = line.find('[');
        const size_t close = line.find(']', open);
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (kSanitized && is_sanitizer_runtime(name)) continue;
        libraries.insert(name);
    }
    EXPECT_EQ(libraries, std::set<std::string>{"libc.so.6"}) << dynamic;
}

TEST(NativeLibraryFile, ExportsExactlyTheNineFunctions) {
    const std::string symbols = run("nm -D --defined-only " + quoted(native_library_path()));
    std::set<std::string> functions;
    std::set<std::string> others;
    std::istringstream lines(symbols);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        (type == "T" || type == "W" || type == "i" ? functions : others).insert(name);
    }
    const std::set<std::string> expected = {"turbo_init",       "turbo_cleanup", "turbo_version", "fast_preprocess",
                                            "fast_postprocess", "fast_warp",     "fast_dedup",    "fast_warp_full",
                                            "fast_postprocess_phases", "fast_warp_full_checked"};
    EXPECT_EQ(functions, expected) << symbols;
    EXPECT_TRUE(others.empty()) << symbols;
}

TEST(NativeLibraryFile, NoFusedMultiplyAdd) {
    // The kernels' arithmetic rounds every product and sum on its own.
    const std::string code = run("objdump -d --no-show-raw-insn " + quoted(native_library_path()));
    ASSERT_NE(code.find("fast_warp"), std::string::npos);
    EXPECT_EQ(code.find("vfmadd"), std::string::npos);
    EXPECT_EQ(code.find("vfmsub"), std::string::npos);
    EXPECT_EQ(code.find("vfnmadd"), std::string::npos);
}

#endif

TEST(NativeLibrary, VersionIsStaticText) {
    const char* version = native().turbo_version();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "4.0.0");
    EXPECT_EQ(native().turbo_version(), version);
}

// Every buffer is 32-byte aligned and holds width x height x 3 floats: writing all of them is
// checked by the address sanitizer.
void expect_buffers(const TurboContext* ctx) {
    const size_t frame = size_t(ctx->frame_w) * ctx->frame_h * 3;
    const size_t flow = size_t(ctx->flow_w) * ctx->flow_h * 3;
    float* const buffers[] = {ctx->frame_buf0, ctx->frame_buf1, ctx->warp_buf0, ctx->warp_buf1, ctx->spare_buf};
    const size_t sizes[] = {frame, frame, flow, flow, flow};
    for (size_t k = 0; k < 5; ++k) {
        ASSERT_NE(buffers[k], nullptr) << k;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers[k]) % 32, 0u) << k;
        std::fill_n(buffers[k], sizes[k], 1.5f);
    }
    EXPECT_NE(ctx->frame_buf0, ctx->frame_buf1);
    EXPECT_NE(ctx->warp_buf0, ctx->warp_buf1);
}

TEST(NativeLibrary, InitStoresSizesAndAllocatesBuffers) {
    struct Case {
        int frame_w, frame_h, flow_w, flow_h;
        int want_flow_w, want_flow_h;
    };
    const Case cases[] = {
        {960, 540, 320, 192, 320, 192},  // the system's context
        {960, 540, 0, 0, 320, 192},      // flow size defaulted
        {640, 360, -5, -1, 320, 192},
        {960, 540, 0, 100, 320, 100},
        {13, 7, 5, 3, 5, 3},             // odd sizes, no rounding up of the stored size
        {0, 0, 320, 192, 320, 192},      // an empty frame
    };
    for (const Case& c : cases) {
        ScopedContext ctx(c.frame_w, c.frame_h, c.flow_w, c.flow_h);
        ASSERT_NE(ctx.get(), nullptr);
        EXPECT_EQ(ctx->frame_w, c.frame_w);
        EXPECT_EQ(ctx->frame_h, c.frame_h);
        EXPECT_EQ(ctx->flow_w, c.want_flow_w);
        EXPECT_EQ(ctx->flow_h, c.want_flow_h);
        expect_buffers(ctx.get());
    }
}

TEST(NativeLibraryDeathTest, CleanupOfNullReturnsNormally) {
    // In a child process: a dereference of the null handle ends it with a signal instead.
    EXPECT_EXIT(
        {
            native().turbo_cleanup(nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Sizes whose buffers cannot exist give a null handle. A negative element count cannot be
// allocated; a count beyond 32 bits would wrap to a buffer too small for the frame, so it is
// refused rather than allocated. When the flow buffers fail after the frame buffers were
// allocated, those are released (the leak checker of the address-sanitizer run sees them).
TEST(NativeLibrary, InitWithImpossibleSizesGivesNull) {
    struct Case {
        const char* what;
        int frame_w, frame_h, flow_w, flow_h;
    };
    const Case cases[] = {
        {"negative frame", -960, 540, 320, 192},
        {"frame count beyond 32 bits", 100000, 100000, 320, 192},
        {"frame count wrapping to zero", 65536, 65536, 320, 192},
        {"frame count wrapping to a small positive", 65536, 21846, 320, 192},
        {"frame count just beyond 32 bits", 46341, 46341, 320, 192},
        {"flow count beyond 32 bits after the frame buffers", 960, 540, 100000, 100000},
        {"flow count of x 3 beyond 32 bits", 960, 540, 32768, 21846},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native().turbo_init(c.frame_w, c.frame_h, c.flow_w, c.flow_h), nullptr) << c.what;
    }
}

// Windows caps a process's memory only through a job object, not as an address-space limit
// of its own: this case is Linux's.
#if !defined(_WIN32)
// A real allocation failure: in a child process whose address space is capped a little above
// what it uses, contexts with 800 MB flow buffers cannot be made. Each failed attempt allocates
// the two 6 MB frame buffers first; were they kept, a hundred attempts would exhaust the cap and
// the final ordinary context could not be made either. Returns the child's exit status.
int allocate_under_a_cap() {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t headroom = rlim_t{256} << 20;
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
    rlimit cap{};
    cap.rlim_cur = limit;
    cap.rlim_max = limit;
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 3;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (native().turbo_init(960, 540, 8192, 8192) != nullptr) return 1;
    }
    TurboContext* ctx = native().turbo_init(960, 540, 320, 192);
    if (ctx == nullptr) return 2;
    native().turbo_cleanup(ctx);
    return 0;
}

TEST(NativeLibrary, InitThatCannotAllocateReleasesAndGivesNull) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer runtimes reserve address space beyond any cap";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(allocate_under_a_cap()), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace qex::test
