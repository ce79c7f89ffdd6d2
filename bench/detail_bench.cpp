// models detail on a big manifest: the rewrite and the rendering of an answer
// with 100,000 file items, spread over 700 nested directories.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/detail_view.hpp"
#include "console/json_print.hpp"

namespace {

using Json = cli::detail::Json;

// Builds the input in the shape the formatter takes: a flat files array whose nesting exists only
// in the filePath strings. 100 and 7 share no factor, so the pairs of remainders repeat only after
// 700 items; item 701 lands in layer1/shard1 again, and a count below 700 leaves some directories
// out.
Json big_answer(int count) {
    Json files = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string name = fmt::format("part-{}.safetensors", i);
        files.push_back(Json{{"fileId", fmt::format("f{}", i)},
                             {"filePath", fmt::format("layer{}/shard{}/{}", i % 100, i % 7, name)},
                             {"fileName", name},
                             {"fileSize", static_cast<int64_t>(i) * 7919 + 13},
                             {"contentHash", "0123456789abcdef0123456789abcdef"},
                             {"readmeContent", "x"}});
    }
    return Json{{"modelName", "big-model"},
                {"readmeContent", std::string(4096, 'r')},
                {"versions", Json::array({Json{{"version", "v1"}, {"readmeContent", "v"}}})},
                {"files", files}};
}

// Baseline: a plain copy of the same answer, for scale.
void BM_CopyAnswer(benchmark::State& state) {
    const Json answer = big_answer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The copy is destroyed at the end of each pass, so the timing covers freeing the items as
        // well as allocating them.
        Json copy = answer;
        benchmark::DoNotOptimize(copy);
    }
    // Counts file items, not answers, so the rates stay comparable between counts.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FormatDetailResponse(benchmark::State& state) {
    const Json answer = big_answer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Json view = cli::detail::format_detail_response(answer);
        benchmark::DoNotOptimize(view);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FormatAndRenderDetail(benchmark::State& state) {
    const Json answer = big_answer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Takes the same input as BM_FormatDetailResponse, so the difference between the two
        // timings approximates the cost of rendering. The unnamed view is also freed within this
        // statement, inside the timed loop.
        const std::string text = console::render_json(cli::detail::format_detail_response(answer), true);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The tree alone, from the flat files array (sorting and nesting).
void BM_BuildDetailFileTree(benchmark::State& state) {
    // Held by value because the answer is a temporary that ends with this statement; a reference
    // into it would dangle.
    const Json files = big_answer(static_cast<int>(state.range(0)))["files"];
    for (auto _ : state) {
        Json tree = cli::detail::build_detail_file_tree(files);
        benchmark::DoNotOptimize(tree);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Sizes as numbers and as decimal texts, as the service may send them.
void BM_HumanSize(benchmark::State& state) {
    std::vector<Json> values;
    for (int64_t i = 0; i < 1000; ++i) {
        // Cubing spreads the sizes over many magnitudes, from 0 to 999 * 999 * 999 * 7919, about
        // 7.9e12, which needs the 64-bit index.
        values.emplace_back(i * i * i * 7919);
        values.emplace_back(std::to_string(i * 104729));
    }
    for (auto _ : state) {
        for (const Json& value : values) {
            Json text = cli::detail::human_size(value);
            benchmark::DoNotOptimize(text);
        }
    }
    // Each pass formats 2,000 values, a number and a text for each index.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

}  // namespace

BENCHMARK(BM_BuildDetailFileTree)->Arg(100000)->Unit(benchmark::kMillisecond);
// Takes no Arg because the function never reads state.range(0); the others do and need one.
BENCHMARK(BM_HumanSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyAnswer)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatDetailResponse)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatAndRenderDetail)->Arg(100000)->Unit(benchmark::kMillisecond);
