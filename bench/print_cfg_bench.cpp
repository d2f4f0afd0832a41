// printer.json as every decision reads it and every setting command rewrites it: one load plus one
// save (temporary file, flush to disk, rename), and the two halves alone for comparison.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "printing/print_cfg.hpp"

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces XXXXXX in tmpl's buffer and creates a unique directory; the destructor deletes
// it with its contents, and the error_code keeps removal from throwing.
struct Folder {
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "kvbench.XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

kv::PrintCfg typical() {
    kv::PrintCfg c;
    c.receipt = "রসিদ_প্রিন্টার";
    c.shop = 1042;
    // Six stations keyed "7", "14", … "42", mapped to Kitchen-1 … Kitchen-6.
    for (int i = 1; i <= 6; ++i) c.stations[std::to_string(i * 7)] = "Kitchen-" + std::to_string(i);
    c.raw = {"Kitchen-1", "Kitchen-2"};
    return c;
}

void BM_LoadSaveRoundTrip(benchmark::State& state) {
    Folder dir;
    if (!kv::save_print_cfg(dir.path, typical()).ok()) state.SkipWithError("first save failed");
    for (auto _ : state) {
        kv::PrintCfg c = kv::load_print_cfg(dir.path);
        // Changing shop on each pass means every save writes different content from what was
        // loaded.
        c.shop += 1;
        if (!kv::save_print_cfg(dir.path, c).ok()) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_LoadSaveRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) {
    Folder dir;
    if (!kv::save_print_cfg(dir.path, typical()).ok()) state.SkipWithError("first save failed");
    for (auto _ : state) benchmark::DoNotOptimize(kv::load_print_cfg(dir.path));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

void BM_ParseSerialize(benchmark::State& state) {
    // Serialized once, outside the timed loop, so each pass measures parse plus serialize with no
    // file access.
    const std::string text = *kv::serialize_print_cfg(typical());
    for (auto _ : state) {
        auto c = kv::parse_print_cfg(text);
        benchmark::DoNotOptimize(kv::serialize_print_cfg(c));
    }
}
BENCHMARK(BM_ParseSerialize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
