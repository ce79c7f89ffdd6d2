/*
 * Hashes a file in order as it grows, so that a digest reads back only the tail not yet hashed.
 * hashed_ is both the count of bytes in md5_ and the offset where catch_up() goes on; add() and
 * restart() change the two together.
 */
#include "tarvik/content_check.hpp"

#include <memory>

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
    // Usually every byte was hashed as it was written: nothing to open.
    std::error_code error;
    const auto length = std::filesystem::file_size(partial, error);
    if (error || static_cast<int64_t>(length) <= hashed_) return;
    FileHandle file(partial, FileHandle::Mode::Read);
    const auto piece = std::make_unique_for_overwrite<char[]>(PIECE_SIZE);
    for (;;) {
        // add() moves hashed_ on, so each read starts where the last ended: with 100 of 250 bytes
        // hashed, reading starts at 100 and stops at the empty read at 250.
        const size_t got = file.read_at(piece.get(), PIECE_SIZE, hashed_);
        if (got == 0) break;
        add(piece.get(), got);
    }
}

std::string ContentCheck::digest(const std::filesystem::path& partial) {
    catch_up(partial);
    return md5_->hex_digest();
}

}  // namespace tarvik
