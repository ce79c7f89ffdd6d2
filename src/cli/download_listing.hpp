#pragma once
// What `models download` reads of the service's file listing: each record's
// path, size and hash, held compactly (a listing of a million files is held
// as ListedFiles, never as JSON).

#include <deque>
#include <string>
#include <string_view>

#include "cli/handlers.hpp"
#include "cli/listed_files.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/shared/path_filter.hpp"

namespace cli {

/// The listed files matching the request and taken by `filter` (a record
/// without a path is always kept, to fail in its turn), in the listing's
/// order. Throws UsageError("没有匹配的文件") for an empty listing, and
/// says so when the filter left none of the files listed.
ListedFiles list_matching_files(tarvik::api::ZentrelApi& api, const std::string& model_name, const OptText& version,
                                const OptText& remote_path, const tarvik::PathFilter& filter = {});

/// The same reading of a whole answer's text (the body of a 2xx answer to
/// `url`), as the listing reads it piece by piece: for tests and fuzzing.
std::deque<ListedFile> read_listing(std::string_view answer, const std::string& url);

}  // namespace cli
