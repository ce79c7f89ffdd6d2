#pragma once
// The records of a download listing as the command keeps them: a few dozen
// bytes per file beside its path's text, so a listing of a million files
// costs well under its answer. Each record goes in as a ListedFile and
// comes out the same, or member by member without rebuilding it.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/by_index.hpp"
#include "tarvik/api/api.hpp"

namespace cli {

struct ListedFile {
    std::optional<std::string> path;  // absent when `filePath` is missing or not text
    tarvik::api::Json size;           // `fileSize` as given; null when absent
    /// `contentHash` when it is an MD5 (32 hex digits), as its 16 bytes.
    std::optional<std::array<unsigned char, 16>> md5;
    /// A `contentHash` given but not an MD5 (a wrong length, not hex, null,
    /// a number, an object), as given (cut short when long): the file cannot
    /// be checked, and the command says so. Absent or empty text is no hash.
    std::optional<std::string> unusable_hash;
};

/// The listed files in the listing's order. Paths sit side by side in
/// pages of text; what few records carry beyond a path, a byte count and an
/// MD5 (a size that is no byte count, a hash that is no MD5) is kept apart.
class ListedFiles {
public:
    void push_back(ListedFile&& file);
    void clear();
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }

    /// The record as it went in (a byte count as its number).
    ListedFile operator[](size_t index) const;

    /// Its `filePath`; nullopt when it has none.
    std::optional<std::string_view> path(size_t index) const;
    /// Its `filePath`, or MissingMemberError as file_path_of.
    std::string_view file_path(size_t index) const;
    /// file_size_of and readable_size_of of the record.
    std::optional<int64_t> file_size(size_t index) const;
    std::optional<int64_t> readable_size(size_t index) const;
    /// file_md5_of of the record.
    std::optional<std::string> md5(size_t index) const;
    /// The record's hash that is no MD5, if it has one.
    const std::optional<std::string>& unusable_hash(size_t index) const;

private:
    enum class Size : unsigned char { None, Count, AsGiven };
    struct Record {
        const char* path = nullptr;  // null when the record has none
        size_t path_length = 0;
        int64_t size = 0;  // the byte count, with Size::Count
        std::array<unsigned char, 16> md5{};
        Size size_kind = Size::None;
        bool has_md5 = false;
    };

    std::string_view store(std::string_view text);
    const tarvik::api::Json& size_as_given(size_t index) const;

    std::deque<Record> records_;
    std::vector<std::unique_ptr<char[]>> pages_;
    size_t page_size_ = 0;
    size_t page_used_ = 0;
    // By index, in the listing's order.
    ByIndex<tarvik::api::Json> sizes_as_given_;
    ByIndex<std::optional<std::string>> unusable_hashes_;
};

/// The record's `filePath`, or MissingMemberError.
const std::string& file_path_of(const ListedFile& record);
/// The record's `fileSize`: absent, null or negative means no size; anything
/// else must be a byte count (JsonDecodeError).
std::optional<int64_t> file_size_of(const ListedFile& record);
/// file_size_of, with a size that is no byte count taken as none (it fails
/// in its file's turn).
std::optional<int64_t> readable_size_of(const ListedFile& record);

/// The record's listed MD5 as 32 lowercase hex digits, if it has one.
std::optional<std::string> file_md5_of(const ListedFile& record);

}  // namespace cli
