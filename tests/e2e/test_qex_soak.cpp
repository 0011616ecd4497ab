// SPDX-License-Identifier: GPL-3.0-or-later
// A soak run: the real qex over the test game for a long stretch, its resident memory and open
// file descriptors sampled every 2 s (printed every 10 s). After a 30 s warm-up the floor of the
// program's anonymous resident memory (what it allocated itself: heap, arenas, its own mappings)
// may not rise by more than 5 % and the descriptor count not at all; after the program has ended it leaves no shared-memory
// segment (the capture's MIT-SHM images) and no file in /dev/shm behind.
//
// The whole resident size is printed too but not judged: it also counts pages of the shared
// libraries' files (tens of MiB of the software renderer's LLVM), which the kernel drops and
// reads back as the machine's other work needs memory, so on a busy machine it moves by more
// than 5 % while the program's own memory stays put.
//
// The suite runs 2 minutes; QEX_SOAK_SECONDS sets another length (the README gives the 30-minute
// command). The samples are printed, so a run is also a figure of memory over time.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/e2e/qex_session.hpp"

namespace qex::test {
namespace {

namespace fs = std::filesystem;

constexpr double SAMPLE_SECONDS = 2.0;
constexpr int PRINT_EVERY = 5;  // samples
constexpr double WARMUP_SECONDS = 30.0;
constexpr double ALLOWED_GROWTH = 0.05;

double soak_seconds() {
    const char* text = std::getenv("QEX_SOAK_SECONDS");
    return text != nullptr && std::atof(text) > WARMUP_SECONDS ? std::atof(text) : 120.0;
}

// The `field` line ("VmRSS:", "RssAnon:") of `pid`'s status in KiB, or -1 once it has ended.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return -1;
}

int open_descriptors(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// System V shared-memory segments created by `pid` that still exist.
int segments_created_by(pid_t pid) {
    struct shm_info info {};
    const int highest = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    int found = 0;
    for (int index = 0; index <= highest; ++index) {
        struct shmid_ds ds {};
        if (shmctl(index, SHM_STAT, &ds) >= 0 && ds.shm_cpid == pid) ++found;
    }
    return found;
}

std::set<std::string> dev_shm_files() {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

struct Sample {
    double at;
    long rss_kib;   // the whole resident size
    long anon_kib;  // its anonymous part
    int fds;
    int segments;
};

// The highest (or lowest) `field` of the samples.
double extreme_of(const std::vector<Sample>& samples, long Sample::*field, bool highest) {
    const auto less = [field](const Sample& a, const Sample& b) { return a.*field < b.*field; };
    return double((highest ? *std::max_element(samples.begin(), samples.end(), less)
                           : *std::min_element(samples.begin(), samples.end(), less)).*field);
}

double median_of(std::vector<Sample> samples, long Sample::*field) {
    std::sort(samples.begin(), samples.end(), [field](const Sample& a, const Sample& b) { return a.*field < b.*field; });
    return double(samples[samples.size() / 2].*field);
}

TEST(QexSoak, MemoryAndDescriptorsHoldAndNothingIsLeftAfterExit) {
    const double seconds = soak_seconds();
    const std::set<std::string> shm_before = dev_shm_files();
    GameDesktop desktop(960, 540, 30, 640, 360);
    // Buffers of a frame's size (256 KiB and more) come straight from the kernel and go back to
    // it when freed, with a fixed threshold instead of glibc's moving one: resident memory then
    // follows what is alive, not the allocator's high-water mark of how many frames a busy
    // moment had in flight (which on a loaded machine rose by more than 5 % without a leak).
    // Leaked frames and leaked small objects still show.
    auto env = desktop.server.env();
    env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=262144";
    auto qex = start_qex({"--no-overlay", "--cpu-inference", "--duration", std::to_string(int(seconds))}, env);
    ASSERT_TRUE(qex->wait_for_output("QEX v4 is running!", Seconds(120))) << qex->output() << qex->errors();
    const pid_t pid = qex->pid();
    const auto started = std::chrono::steady_clock::now();
    std::vector<Sample> samples;
    for (int i = 1;; ++i) {
        std::this_thread::sleep_until(started + std::chrono::duration<double>(i * SAMPLE_SECONDS));
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (at > seconds - 2.0) break;  // the run ends on its own at `seconds`
        const Sample s{at, status_kib(pid, "VmRSS:"), status_kib(pid, "RssAnon:"), open_descriptors(pid),
                       segments_created_by(pid)};
        if (s.rss_kib < 0 || s.anon_kib < 0) break;
        samples.push_back(s);
        if (i % PRINT_EVERY != 0) continue;
        std::printf("  soak %6.0f s: resident %7.1f MiB (anonymous %7.1f MiB), %d descriptors, %d shared-memory "
                    "segments\n",
                    s.at, s.rss_kib / 1024.0, s.anon_kib / 1024.0, s.fds, s.segments);
        std::fflush(stdout);
    }
    ASSERT_EQ(qex->wait(Seconds(seconds + 120)), 0) << qex->output() << qex->errors();
    EXPECT_GT(report_number(qex->output(), "Game frames:"), 0.0);

    std::vector<Sample> after_warmup;
    for (const Sample& s : samples)
        if (s.at >= WARMUP_SECONDS) after_warmup.push_back(s);
    // The frames in flight move the anonymous memory by several of their 1.5 MiB from one
    // sample to the next (74 to 86 MiB within a minute here), and how many are in flight follows
    // the machine's load: a busy stretch holds more frames for longer, so the median of a third
    // of the run moved by more than 5 % between a quiet and a busy stretch without a leak. A leak
    // raises the floor under those swings: the lowest sample of the last third of the run after
    // the warm-up may not lie more than 5 % above the highest of its first third. A leaked
    // frame-sized buffer every few seconds lifts the floor past that within the two minutes.
    const size_t WINDOW = std::max<size_t>(5, after_warmup.size() / 3);
    ASSERT_GE(after_warmup.size(), WINDOW) << "too few samples after the warm-up";
    const std::vector<Sample> first(after_warmup.begin(), after_warmup.begin() + WINDOW);
    const std::vector<Sample> last(after_warmup.end() - WINDOW, after_warmup.end());
    const double rss_baseline = median_of(first, &Sample::rss_kib);
    const double rss_end = median_of(last, &Sample::rss_kib);
    const double baseline = median_of(first, &Sample::anon_kib);
    const double end = median_of(last, &Sample::anon_kib);
    const double first_highest = extreme_of(first, &Sample::anon_kib, true);
    const double last_lowest = extreme_of(last, &Sample::anon_kib, false);
    std::printf("  soak: resident %.1f MiB after the warm-up, %.1f MiB at the end (%+.1f %%); anonymous %.1f MiB, "
                "%.1f MiB (%+.1f %%); anonymous at most %.1f MiB in the first third, at least %.1f MiB in the last\n",
                rss_baseline / 1024.0, rss_end / 1024.0, (rss_end / rss_baseline - 1.0) * 100.0, baseline / 1024.0,
                end / 1024.0, (end / baseline - 1.0) * 100.0, first_highest / 1024.0, last_lowest / 1024.0);
    EXPECT_LE(last_lowest, first_highest * (1.0 + ALLOWED_GROWTH)) << "the program's own memory grew";
    EXPECT_LE(after_warmup.back().fds, after_warmup.front().fds) << "descriptors grew";
    EXPECT_LE(after_warmup.back().segments, after_warmup.front().segments) << "shared-memory segments grew";

    // The X server lets go of the capture's segments when qex's connection closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (segments_created_by(pid) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(segments_created_by(pid), 0) << "shared-memory segments left after exit";
    std::set<std::string> shm_after = dev_shm_files();
    std::vector<std::string> new_files;
    std::set_difference(shm_after.begin(), shm_after.end(), shm_before.begin(), shm_before.end(),
                        std::back_inserter(new_files));
    // Other programs on the machine may come and go; only files whose name says qex are ours.
    for (const std::string& name : new_files) EXPECT_EQ(name.find("qex"), std::string::npos) << name;
}

}  // namespace
}  // namespace qex::test
