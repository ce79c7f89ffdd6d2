// The upload scan of many small files: listing, sorting each folder's names,
// and one MD5 per file. Also a component-wise sort of the whole listing on
// the same names (what the scan did before it sorted folder by folder), to
// tell a sort's share from the file system's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarvik/upload/files.hpp"

namespace {

namespace fs = std::filesystem;

// 100 directories of small files; removed when the process ends.
struct Tree {
    fs::path root;
    std::vector<std::string> names;

    explicit Tree(int count) {
        std::string pattern = (fs::temp_directory_path() / "tarvik-scan-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        for (int i = 0; i < count; ++i) {
            const std::string name = fmt::format("dir-{:02}/file-{}.txt", i % 100, i);
            names.push_back(name);
            fs::create_directories((root / name).parent_path());
            std::ofstream(root / name) << "content of " << name << '\n';
        }
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void BM_ScanUploadFiles(benchmark::State& state) {
    const Tree tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto records = tarvik::files::scan_upload_files(tree.root, std::nullopt);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Component lists compared byte by byte, unsigned: the scan's order.
void BM_ComponentWiseSort(benchmark::State& state) {
    std::vector<std::vector<std::string>> listing;
    for (int i = 0; i < state.range(0); ++i) {
        listing.push_back({fmt::format("dir-{:02}", (i * 7919) % 100), fmt::format("file-{}.txt", i)});
    }
    for (auto _ : state) {
        auto copy = listing;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ScanUploadFiles)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComponentWiseSort)->Arg(20000)->Unit(benchmark::kMillisecond);
