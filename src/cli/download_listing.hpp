#pragma once
// What `models download` reads of the service's file listing: each record's
// path, size and hash, held compactly (a listing of a million files is held
// as these, never as JSON).

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "cli/handlers.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/shared/path_filter.hpp"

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

/// The listed files matching the request and taken by `filter` (a record
/// without a path is always kept, to fail in its turn), in the listing's
/// order. Throws UsageError("没有匹配的文件") for an empty listing, and
/// says so when the filter left none of the files listed.
std::deque<ListedFile> list_matching_files(tarvik::api::ZentrelApi& api, const std::string& model_name,
                                           const OptText& version, const OptText& remote_path,
                                           const tarvik::PathFilter& filter = {});

/// The same reading of a whole answer's text (the body of a 2xx answer to
/// `url`), as the listing reads it piece by piece: for tests and fuzzing.
std::deque<ListedFile> read_listing(std::string_view answer, const std::string& url);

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
