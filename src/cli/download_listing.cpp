/*
 * Turns the service's listing answer into compact file records while it is being parsed, so no
 * array of JSON records builds up. Each entry point owns a record list and a count of filtered-out
 * records, and lends both to the reader's callbacks by reference. The parse fills them as a side
 * effect, and only afterwards is the remaining answer value used to tell a usable listing from an
 * empty or malformed one.
 */
#include "cli/download_listing.hpp"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include "cli/exits.hpp"
#include "tarvik/download/content_check.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/model_path.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/api/json_values.hpp"

namespace cli {
namespace {

using Json = tarvik::api::Json;

// A hash that is no MD5, as given (text in quotes), at most about a line of it.
std::string shown_hash(const Json& value) {
    constexpr size_t MOST = 80;
    std::string text = value.is_string() ? Json(value).dump() : tarvik::json_values::text_of(value);
    if (text.size() <= MOST) return text;
    // text[cut] is the first byte dropped. With a three-byte character at bytes 79 to 81, byte 80
    // is a continuation byte, so the cut moves back to 79 and the whole character goes.
    size_t cut = MOST;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    text.resize(cut);
    return text + "…";
}

ListedFile listed_file(Json&& record) {
    ListedFile listed;
    if (!record.is_object()) return listed;
    const auto path = record.find("filePath");
    if (path != record.end() && path->is_string()) listed.path = std::move(path->get_ref<std::string&>());
    const auto size = record.find("fileSize");
    if (size != record.end()) {
        // Refused before any size arithmetic (segments, offsets, totals) sees it.
        if (tarvik::json_values::beyond_file_size(*size)) {
            // The path is read before the size so that this message can name the file.
            throw tarvik::JsonDecodeError(fmt::format(
                "无效的 fileSize / invalid fileSize: {} for {}, more than a file can be (at most {} bytes)",
                tarvik::json_values::text_of(*size), listed.path ? "'" + *listed.path + "'" : "a record without filePath",
                tarvik::MOST_FILE_BYTES));
        }
        listed.size = std::move(*size);
    }
    const auto hash = record.find("contentHash");
    // A missing or empty hash counts as none given; a null or a number goes on and ends up as
    // unusable_hash.
    if (hash == record.end() || (hash->is_string() && hash->get_ref<const std::string&>().empty())) return listed;
    const std::optional<std::string> hex =
        hash->is_string() ? tarvik::listed_md5(hash->get_ref<const std::string&>()) : std::nullopt;
    if (!hex) {
        listed.unusable_hash = shown_hash(*hash);
        return listed;
    }
    std::array<unsigned char, 16> bytes{};
    // Two hex digits make one byte: for i = 1, characters 2 and 3, so "a0" gives 160. This needs
    // all 32 digits; with fewer, substr or stoi would throw.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(std::stoi(hex->substr(2 * i, 2), nullptr, 16));
    listed.md5 = bytes;
    return listed;
}

// Of each file record only its path, size and hash are kept while parsing.
bool record_member_needed(std::span<const std::string_view> parents, std::string_view key) {
    // Only direct members of the outer array's elements are thinned out; an answer of another
    // shape keeps its members.
    if (parents.size() != 1 || parents[0] != "[]") return true;
    return key == "filePath" || key == "fileSize" || key == "contentHash";
}

// Each record kept as its path, size and hash as it is parsed, when the
// filter takes its path; `left_out` counts the others.
tarvik::api::AnswerReader listing_reader(ListedFiles& files, const tarvik::PathFilter& filter,
                                         size_t& left_out) {
    tarvik::api::AnswerReader reader;
    reader.keep = record_member_needed;
    reader.each_element = [&files, &filter, &left_out](Json&& record) {
        ListedFile listed = listed_file(std::move(record));
        // The filter sees the normalized path, while the record keeps the path as listed.
        if (listed.path && !filter.takes(tarvik::normalize_model_path(*listed.path))) {
            ++left_out;
            return;
        }
        files.push_back(std::move(listed));
    };
    reader.restart = [&files, &left_out] {
        // List and count are reset together, or records from an abandoned pass would appear twice.
        files.clear();
        left_out = 0;
    };
    return reader;
}

ListedFiles matching(ListedFiles&& files, const Json& answer, size_t left_out) {
    // The records went to the callback, so an empty list is judged with the answer's kind: null or
    // an array means nothing matched, while an object falls through to the format error.
    if (files.empty() && (answer.is_null() || answer.is_array())) {
        if (left_out == 0) throw UsageError("没有匹配的文件");
        throw UsageError(fmt::format("没有匹配的文件：include/exclude 过滤掉了全部 {} 个文件 / the include and exclude "
                                     "settings left none of the {} listed files",
                                     left_out, left_out));
    }
    if (!answer.is_array()) throw tarvik::JsonDecodeError("文件列表格式错误 / the file list is not an array");
    return std::move(files);
}

}  // namespace

ListedFiles list_matching_files(tarvik::api::ZentrelApi& api, const std::string& model_name, const OptText& version,
                                const OptText& remote_path, const tarvik::PathFilter& filter) {
    ListedFiles files;
    size_t left_out = 0;
    const tarvik::api::AnswerReader reader = listing_reader(files, filter, left_out);
    const Json answer = api.list_files(model_name, version, remote_path, reader);
    return matching(std::move(files), answer, left_out);
}

// Ends in the same checks as list_matching_files, so an empty array throws UsageError here too.
std::deque<ListedFile> read_listing(std::string_view answer, const std::string& url) {
    ListedFiles files;
    size_t left_out = 0;
    const tarvik::PathFilter everything;
    const tarvik::api::AnswerReader reader = listing_reader(files, everything, left_out);
    const ListedFiles kept = matching(std::move(files), tarvik::api::read_as_it_arrives(answer, url, reader), left_out);
    std::deque<ListedFile> records;
    for (size_t i = 0; i < kept.size(); ++i) records.push_back(kept[i]);
    return records;
}

}  // namespace cli
