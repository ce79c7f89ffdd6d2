/*
 * Stores the files of a listing compactly and hands them back whole or one member at a time.
 * push_back copies a path into shared text pages and puts the byte count and MD5 bytes in a
 * fixed-size Record, while other sizes and hashes go to side tables under the same index. The
 * readers turn that index back into views, numbers or hex, and the free functions at the end apply
 * the same size and hash rules to a ListedFile that stands alone. Indexes must be below size(),
 * since the readers do not check them.
 */
#include "cli/listed_files.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tarvik/api/json_values.hpp"
#include "tarvik/shared/errors.hpp"

namespace cli {
namespace {

using Json = tarvik::api::Json;

// Big enough that a million paths take a few dozen allocations, small
// enough that the last page's slack is nothing beside the listing.
constexpr size_t PAGE_BYTES = size_t{1} << 20;

[[noreturn]] void no_file_path() {
    throw tarvik::MissingMemberError("文件记录缺少 filePath / a file record has no filePath");
}

bool no_size(const Json& value) { return value.is_null() || tarvik::json_values::is_negative_count(value); }

std::optional<int64_t> size_of(const Json& value) {
    if (no_size(value)) return std::nullopt;
    if (const std::optional<int64_t> size = tarvik::json_values::byte_count(value)) return size;
    throw tarvik::JsonDecodeError(
        fmt::format("无效的 fileSize / invalid fileSize: {}", tarvik::json_values::text_of(value)));
}

// The width of two keeps leading zeros: byte 0x0a gives "0a", so 16 bytes make 32 characters.
std::string hex_of(const std::array<unsigned char, 16>& bytes) {
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
    return hex;
}

}  // namespace

// Returns a view of the copy, not of the argument. With 6 bytes left in a page, a 10-byte path
// starts a new page and the 6 stay unused.
std::string_view ListedFiles::store(std::string_view text) {
    if (pages_.empty() || text.size() > page_size_ - page_used_) {
        // A path longer than a page gets a page of its own.
        page_size_ = std::max(PAGE_BYTES, text.size());
        pages_.emplace_back(new char[page_size_]);
        page_used_ = 0;
    }
    // A page's block stays put when pages_ grows, so earlier views and Record::path remain valid.
    char* at = pages_.back().get() + page_used_;
    std::copy(text.begin(), text.end(), at);
    page_used_ += text.size();
    return {at, text.size()};
}

void ListedFiles::push_back(ListedFile&& file) {
    Record record;
    // Taken before the record is appended, so it is the new record's own position and its key in
    // both side tables.
    const size_t index = records_.size();
    if (file.path) {
        // An empty path still gets a non-null pointer, which tells it apart from a missing one.
        const std::string_view text = store(*file.path);
        record.path = text.data();
        record.path_length = text.size();
    }
    if (!no_size(file.size)) {
        if (const std::optional<int64_t> count = tarvik::json_values::byte_count(file.size)) {
            record.size_kind = Size::Count;
            record.size = *count;
        } else {
            record.size_kind = Size::AsGiven;
            sizes_as_given_.add(index, std::move(file.size));
        }
    }
    if (file.md5) {
        record.has_md5 = true;
        record.md5 = *file.md5;
    }
    if (file.unusable_hash) unusable_hashes_.add(index, std::move(file.unusable_hash));
    records_.push_back(record);
}

// Replacing the whole object frees the pages and zeroes page_size_ and page_used_ with them; views
// from path() end here.
void ListedFiles::clear() { *this = ListedFiles(); }

ListedFile ListedFiles::operator[](size_t index) const {
    const Record& record = records_[index];
    ListedFile file;
    if (const std::optional<std::string_view> text = path(index)) file.path = std::string(*text);
    if (record.size_kind == Size::Count) file.size = record.size;
    if (record.size_kind == Size::AsGiven) file.size = size_as_given(index);
    if (record.has_md5) file.md5 = record.md5;
    file.unusable_hash = unusable_hash(index);
    return file;
}

std::optional<std::string_view> ListedFiles::path(size_t index) const {
    const Record& record = records_[index];
    if (record.path == nullptr) return std::nullopt;
    return std::string_view(record.path, record.path_length);
}

std::string_view ListedFiles::file_path(size_t index) const {
    if (const std::optional<std::string_view> text = path(index)) return *text;
    no_file_path();
}

// Only for records marked Size::AsGiven: push_back adds an entry for those alone, so find has one
// to return.
const Json& ListedFiles::size_as_given(size_t index) const { return *sizes_as_given_.find(index); }

std::optional<int64_t> ListedFiles::file_size(size_t index) const {
    const Record& record = records_[index];
    switch (record.size_kind) {
        case Size::None: return std::nullopt;
        case Size::Count: return record.size;
        case Size::AsGiven: break;
    }
    // push_back found no byte count in this value, so size_of ends in JsonDecodeError here.
    return size_of(size_as_given(index));
}

std::optional<int64_t> ListedFiles::readable_size(size_t index) const {
    const Record& record = records_[index];
    return record.size_kind == Size::Count ? std::optional<int64_t>(record.size) : std::nullopt;
}

std::optional<std::string> ListedFiles::md5(size_t index) const {
    const Record& record = records_[index];
    if (!record.has_md5) return std::nullopt;
    return hex_of(record.md5);
}

const std::optional<std::string>& ListedFiles::unusable_hash(size_t index) const {
    static const std::optional<std::string> none;
    const std::optional<std::string>* hash = unusable_hashes_.find(index);
    return hash != nullptr ? *hash : none;
}

const std::string& file_path_of(const ListedFile& record) {
    if (record.path) return *record.path;
    no_file_path();
}

std::optional<int64_t> file_size_of(const ListedFile& record) { return size_of(record.size); }

std::optional<int64_t> readable_size_of(const ListedFile& record) {
    if (no_size(record.size)) return std::nullopt;
    return tarvik::json_values::byte_count(record.size);
}

std::optional<std::string> file_md5_of(const ListedFile& record) {
    if (!record.md5) return std::nullopt;
    return hex_of(*record.md5);
}

}  // namespace cli
