// Hashing throughput of md5_file on a file in the page cache, for several
// file sizes and read block sizes (8 MiB is what the upload scan uses).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarvik/shared/hash.hpp"

namespace {

namespace fs = std::filesystem;

// The test files go when the process ends.
struct Cleanup {
    std::vector<fs::path> paths;
    ~Cleanup() {
        std::error_code ignored;
        for (const auto& path : paths) fs::remove(path, ignored);
    }
} cleanup;

fs::path bench_file(int64_t size) {
    const fs::path path = fs::temp_directory_path() / ("tarvik-md5-bench-" + std::to_string(size) + ".bin");
    std::error_code ignored;
    if (fs::exists(path) && static_cast<int64_t>(fs::file_size(path, ignored)) == size) return path;
    cleanup.paths.push_back(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
    }
    return path;
}

void BM_Md5File(benchmark::State& state) {
    const int64_t size = state.range(0);
    const auto block = static_cast<size_t>(state.range(1));
    const fs::path path = bench_file(size);
    (void)tarvik::hash::md5_file(path, block);  // warm the page cache
    for (auto _ : state) benchmark::DoNotOptimize(tarvik::hash::md5_file(path, block));
    state.SetBytesProcessed(state.iterations() * size);
}

// Many small files: the per-file cost (open, digest context, block buffer).
void BM_Md5SmallFiles(benchmark::State& state) {
    const fs::path path = bench_file(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(tarvik::hash::md5_file(path));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Md5File)
    ->ArgsProduct({{64 << 20, 256 << 20}, {1 << 20, 8 << 20}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5SmallFiles)->Arg(0)->Arg(4096)->Unit(benchmark::kMicrosecond);
