// A 72,000-byte raw ticket from the call to the last byte in the printer: spool_raw against CUPS's
// own client (`lp -o raw`) sending the same bytes to the same queue, interleaved in one run.
// Needs the private scheduler and loopback printer of bench/spool.sh (CUPS_SERVER,
// KV_CUPS_SINK_DIR, a raw socket queue named "sink").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/gtk/cups.printers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

fs::path sink_dir() {
    return std::getenv("KV_CUPS_SINK_DIR");
}

std::set<std::string> sink_files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(sink_dir())) {
        if (e.path().extension() == ".bin") names.insert(e.path().filename().string());
    }
    return names;
}

// Waits for the next job in the sink and checks its bytes; false on time-out or a mismatch.
bool wait_for_job(const std::set<std::string>& before, const Bytes& expected) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        for (const auto& name : sink_files()) {
            if (before.count(name)) continue;
            std::ifstream in(sink_dir() / name, std::ios::binary);
            const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return got == expected;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

bool run_lp(const std::string& file) {
    const char* argv[] = {"lp", "-s", "-d", "sink", "-o", "raw", file.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "lp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("CUPS_SERVER") || !std::getenv("KV_CUPS_SINK_DIR")) {
        std::fprintf(stderr, "run through bench/spool.sh\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    Bytes data(72000);
    std::mt19937 gen(72);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    const std::string file = (fs::temp_directory_path() / "kv-spool-bench.bin").string();
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), data.size());
    }

    auto printers = kv::gtk::make_cups_printers();
    std::vector<double> ours, theirs, listing, calls;
    auto time_ours = [&] {
        const auto before = sink_files();
        const auto t0 = Clock::now();
        const kv::Status s = printers->spool_raw("sink", data);
        calls.push_back(ms_since(t0));
        if (!s.ok() || !wait_for_job(before, data)) return false;
        ours.push_back(ms_since(t0));
        return true;
    };
    auto time_lp = [&] {
        const auto before = sink_files();
        const auto t0 = Clock::now();
        if (!run_lp(file) || !wait_for_job(before, data)) return false;
        theirs.push_back(ms_since(t0));
        return true;
    };
    // One unmeasured round each warms the scheduler, the page cache and the sink.
    if (!time_ours() || !time_lp()) {
        std::fprintf(stderr, "a warm-up job did not arrive intact\n");
        return 1;
    }
    ours.clear();
    theirs.clear();
    calls.clear();
    for (int i = 0; i < rounds; ++i) {
        // Alternate who goes first, so neither always meets a scheduler still busy with the other.
        const bool ok = i % 2 ? (time_lp() && time_ours()) : (time_ours() && time_lp());
        if (!ok) {
            std::fprintf(stderr, "round %d: a job did not arrive intact\n", i);
            return 1;
        }
        const auto t0 = Clock::now();
        const auto names = printers->list_installed_printers();
        listing.push_back(ms_since(t0));
        if (names.empty()) return 1;
    }
    std::remove(file.c_str());
    const double a = median(ours), b = median(theirs);
    std::printf("spool_raw 72000 bytes, create to bytes in the sink: median %.2f ms (%d rounds)\n",
                a, rounds);
    std::printf("  of which the spool_raw call until the scheduler had it all: median %.2f ms\n",
                median(calls));
    std::printf("lp -o raw, same bytes, same queue:                  median %.2f ms\n", b);
    std::printf("ratio spool_raw / lp: %.2f (target <= 1.2)\n", a / b);
    std::printf("list_installed_printers: median %.2f ms\n", median(listing));
    return 0;
}
