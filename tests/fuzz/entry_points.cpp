// The readers that take no JSON: server.conf, a content answer's headers,
// Retry-After, paths, and service text on the terminal.
#include "entry_points.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/download_targets.hpp"
#include "console/table.hpp"
#include "console/text_layout.hpp"
#include "console/text_safety.hpp"
#include "tarvik/config/config.hpp"
#include "tarvik/config/server_conf.hpp"
#include "tarvik/download/ranged_answer.hpp"
#include "tarvik/shared/model_path.hpp"
#include "tarvik/transfer/retry_policy.hpp"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

// A folder of this process's own for the files a reader is given, removed
// when the process ends.
class WorkDir {
public:
    WorkDir() {
        std::string pattern = (fs::temp_directory_path() / "tarvik-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const fs::path& work_dir() {
    static const WorkDir dir;
    return dir.path();
}

void write_whole(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// The input cut at each `separator`, at most `most` pieces (the last takes
// the rest).
std::vector<std::string_view> pieces(std::string_view input, char separator, size_t most) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < most) {
        const size_t at = input.find(separator);
        if (at == std::string_view::npos) break;
        out.push_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    out.push_back(input);
    return out;
}

// Takes `count` bytes off the front as a little-endian number (zeros past
// the end).
uint64_t take_number(std::string_view& input, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t byte = i < input.size() ? static_cast<unsigned char>(input[i]) : 0;
        value |= byte << (8 * i);
    }
    input.remove_prefix(std::min(count, input.size()));
    return value;
}

// "STATUS\nName: value\n...\n\nBODY" as an answer.
tarvik::http::Response parse_answer(std::string_view text) {
    tarvik::http::Response response;
    response.url = "http://127.0.0.1:1/znt/api/model/cli/models/m/files/content";
    const size_t line_end = text.find('\n');
    response.status = std::strtol(std::string(text.substr(0, line_end)).c_str(), nullptr, 10);
    text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    response.body = std::string(text);
    return response;
}

}  // namespace

void read_server_conf(std::string_view bytes) { (void)tarvik::config::parse_server_conf_bytes(bytes); }

void inspect_server_conf(std::string_view bytes) {
    const fs::path file = work_dir() / "server.conf";
    write_whole(file, bytes);
    (void)tarvik::config::inspect_server_conf(file);
}

// The first 13 bytes describe the request: flags (ranged, continues the
// partial file, an end, a listed size), the partial file's length (below
// 4096; `from`), the range's length and the listed size (any value a
// listing may give); the rest is the answer.
void judge_ranged_answer(std::string_view input) {
    using namespace tarvik::ranged_answer;
    const uint64_t flags = take_number(input, 1);
    Asked asked;
    asked.ranged = (flags & 1U) != 0;
    asked.continues_partial = (flags & 2U) != 0;
    asked.from = static_cast<int64_t>(take_number(input, 2) % 4096);
    const auto length = static_cast<int64_t>(take_number(input, 2));
    const auto listed = static_cast<int64_t>(take_number(input, 8) & 0x7fffffffffffffffULL);
    if ((flags & 4U) != 0) asked.end = asked.from + length;
    if ((flags & 8U) != 0) asked.size = listed;
    const fs::path partial = work_dir() / "partial";
    write_whole(partial, std::string(static_cast<size_t>(asked.from), 'p'));

    const tarvik::http::Response response = parse_answer(input);
    Verdict verdict = judge(response, "GET content", asked, partial);
    if (!verdict.undecided) return;
    std::string_view body = response.body;
    while (!body.empty()) {
        const size_t piece = std::min<size_t>(body.size(), 7);
        if (!verdict.undecided->add(body.data(), piece)) break;
        body.remove_prefix(piece);
    }
    if (verdict.undecided->finish() == Reading::Neither) (void)verdict.undecided->refusal("GET content");
}

void read_retry_after(std::string_view value) {
    using namespace std::chrono;
    // A fixed now, so that a finding replays: 2027-01-03 10:00:00 UTC.
    const system_clock::time_point now{seconds(1'799'316'000)};
    const std::optional<tarvik::retry::Millis> wait = tarvik::retry::parse_retry_after(value, now);
    for (const int retry : {1, 3, 30}) (void)tarvik::retry::delay(retry, wait, 0.5);
}

// Lines: the model name, the typed remote path ("-" for none), the typed
// output, the listed path; the first byte also gives the number of files.
void place_model_paths(std::string_view input) {
    const size_t file_count = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 3;
    (void)tarvik::normalize_model_path(input);
    (void)cli::normal_form(input);
    const std::vector<std::string_view> lines = pieces(input, '\n', 4);
    if (lines.size() < 4) return;
    const std::string model(lines[0]);
    const std::optional<std::string> remote = lines[1] == "-" ? std::nullopt : std::optional<std::string>(lines[1]);
    const fs::path output = cli::local_output_path(lines[2]);
    (void)cli::is_exact_file_download(lines[1], lines[3]);
    (void)cli::planned_tree_target(model, output, lines[3]);
    (void)cli::decide_download_target(model, remote, output, lines[2], lines[3], file_count);
}

void lay_out_text(std::string_view text) {
    (void)console::escape_controls(text);
    (void)console::escape_controls(text, true);
    (void)console::display_width(text);
    (void)console::clusters(text);
    (void)console::widest_unbreakable(text);
    for (const size_t columns : {size_t{1}, size_t{2}, size_t{7}, size_t{80}}) {
        (void)console::elide_middle(text, columns);
        (void)console::cut_to_width(text, columns);
        (void)console::pad_to_width(text, columns);
        (void)console::wrap_text(text, columns);
    }
}

// Lines are rows and tabs cut cells; the first line is the header.
void render_table(std::string_view input) {
    console::Table table;
    const std::vector<std::string_view> lines = pieces(input, '\n', 64);
    for (const std::string_view cell : pieces(lines[0], '\t', 16)) table.columns.emplace_back(cell);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<console::Cell> row;
        for (const std::string_view cell : pieces(lines[i], '\t', 16)) row.emplace_back(std::string(cell));
        table.rows.push_back(std::move(row));
    }
    for (const bool colour : {false, true}) {
        for (const size_t width : {size_t{0}, size_t{12}, size_t{80}}) {
            (void)console::render_table(table, colour, width);
        }
    }
}

}  // namespace fuzz
