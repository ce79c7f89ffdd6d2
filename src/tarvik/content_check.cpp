#include "tarvik/content_check.hpp"

#include <vector>

#include "tarvik/file_handle.hpp"

namespace tarvik {

std::optional<std::string> listed_md5(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return lower;
}

void ContentCheck::restart() {
    md5_.emplace();
    hashed_ = 0;
}

void ContentCheck::add(const char* data, size_t size) {
    md5_->update(data, size);
    hashed_ += static_cast<int64_t>(size);
}

void ContentCheck::catch_up(const std::filesystem::path& partial) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(partial, error))) return;
    FileHandle file(partial, FileHandle::Mode::Read);
    std::vector<char> piece(PIECE_SIZE);
    for (;;) {
        const size_t got = file.read_at(piece.data(), piece.size(), hashed_);
        if (got == 0) break;
        add(piece.data(), got);
    }
}

std::string ContentCheck::digest(const std::filesystem::path& partial) {
    catch_up(partial);
    return md5_->hex_digest();
}

}  // namespace tarvik
