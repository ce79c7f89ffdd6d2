#include "tarvik/download/content_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/shared/stop_request.hpp"

namespace tarvik {
namespace {

// The transfer runs at most this many pieces ahead of the hash: memory stays
// a few MiB whatever the file's size.
constexpr size_t MOST_QUEUED = 2;

}  // namespace

std::optional<std::string> listed_md5(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return lower;
}

ContentCheck::ContentCheck() : hasher_([this] { hash_pieces(); }) {}

ContentCheck::~ContentCheck() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    hasher_.join();
}

void ContentCheck::hash_pieces() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        std::vector<char> piece = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        changed_.notify_all();  // room in the queue
        lock.unlock();
        std::exception_ptr failed;
        try {
            md5_->update(piece.data(), piece.size());
        } catch (...) {
            failed = std::current_exception();  // reported by digest(), on the caller's thread
        }
        lock.lock();
        if (failed && !failure_) failure_ = failed;
        spare_ = std::move(piece);  // its memory serves the next piece
        busy_ = false;
        changed_.notify_all();
    }
}

void ContentCheck::wait_until_hashed(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void ContentCheck::restart() {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_until_hashed(lock);
    md5_.emplace();
    added_ = 0;
}

void ContentCheck::add(const char* data, size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < MOST_QUEUED; });
    std::vector<char> piece = std::move(spare_);
    piece.assign(data, data + size);
    queue_.push_back(std::move(piece));
    added_ += static_cast<int64_t>(size);
    changed_.notify_all();
}

void ContentCheck::catch_up(const std::filesystem::path& partial) {
    // Usually every byte was handed over as it was written: nothing to open.
    std::error_code error;
    const auto length = std::filesystem::file_size(partial, error);
    if (error || static_cast<int64_t>(length) <= added_) return;
    // A partial file its user may write but not read resumes without a
    // listed hash; with one, its bytes cannot be checked.
    if (::faccessat(AT_FDCWD, partial.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) {
        throw FileSystemError(fmt::format(
            "cannot read '{}' to check the bytes already in it against the listed hash: {} (make it readable, or "
            "delete it to start the file over)",
            partial.string(), std::strerror(EACCES)));
    }
    FileHandle file(partial, FileHandle::Mode::Read);
    const auto piece = std::make_unique_for_overwrite<char[]>(PIECE_SIZE);
    for (;;) {
        // An earlier run may have left gigabytes: a stop is honoured between pieces.
        stop::throw_if_requested();
        const size_t got = file.read_at(piece.get(), PIECE_SIZE, added_);
        if (got == 0) break;
        add(piece.get(), got);
    }
}

std::string ContentCheck::digest(const std::filesystem::path& partial) {
    catch_up(partial);
    std::unique_lock<std::mutex> lock(mutex_);
    wait_until_hashed(lock);
    if (failure_) std::rethrow_exception(failure_);
    return md5_->hex_digest();
}

}  // namespace tarvik
