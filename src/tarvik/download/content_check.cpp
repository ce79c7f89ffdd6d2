#include "tarvik/download/content_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/stop_request.hpp"

namespace tarvik {
namespace {

// Written pieces kept in memory for the hash: beyond these it reads them
// back, so memory stays a few MiB whatever the file's size and the transfer
// never waits.
constexpr size_t MOST_QUEUED = 2;
// Pieces one check hashes before the others waiting on the pool get a turn.
constexpr int TURN = 16;
constexpr unsigned MOST_HASHERS = 4;

// The threads that hash for every check of the process, each with its piece
// of memory: a download of many files starts none of its own.
class HashPool {
public:
    HashPool() {
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1U, MOST_HASHERS);
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~HashPool() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    void push(ContentCheck* check) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(check);
        }
        ready_.notify_one();
    }
    /// Whether `check` was still waiting (it is no longer).
    bool remove(ContentCheck* check) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = std::find(queue_.begin(), queue_.end(), check);
        if (found == queue_.end()) return false;
        queue_.erase(found);
        return true;
    }

private:
    void run() {
        const auto buffer = std::make_unique_for_overwrite<char[]>(PIECE_SIZE);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            ContentCheck* check = queue_.front();
            queue_.pop_front();
            lock.unlock();
            check->work(buffer.get());
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ContentCheck*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

HashPool& pool() {
    static HashPool hashers;
    return hashers;
}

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

ContentCheck::ContentCheck(std::filesystem::path partial, std::optional<int64_t> listed_size)
    : small_(listed_size && *listed_size <= static_cast<int64_t>(PIECE_SIZE)), partial_(std::move(partial)) {}

ContentCheck::~ContentCheck() {
    std::unique_lock<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (scheduled_ && pool().remove(this)) scheduled_ = false;
    changed_.wait(lock, [this] { return !scheduled_; });
}

void ContentCheck::schedule(std::unique_lock<std::mutex>&) {
    if (scheduled_ || cancelled_) return;
    scheduled_ = true;
    pool().push(this);
}

void ContentCheck::wait_idle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !scheduled_ && !reading_; });
}

void ContentCheck::work(char* buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    int hashed = 0;
    while (!cancelled_ && !failure_ && hashed < TURN && hash_next(lock, buffer)) ++hashed;
    if (hashed == TURN && !cancelled_ && !failure_) {
        pool().push(this);  // more to do: after the others waiting
        return;
    }
    scheduled_ = false;
    changed_.notify_all();
}

// Hashes the next bytes in file order where they are ready: the piece in
// memory, else the partial file, else the segment file that holds them.
bool ContentCheck::hash_next(std::unique_lock<std::mutex>& lock, char* buffer) {
    while (!pieces_.empty() && pieces_.front().at < hashed_) pieces_.pop_front();
    const char* data = buffer;
    size_t size = 0;
    Piece piece;
    if (!pieces_.empty() && pieces_.front().at == hashed_) {
        piece = std::move(pieces_.front());
        pieces_.pop_front();
        data = piece.bytes.data();
        size = piece.bytes.size();
        changed_.notify_all();  // room for another piece
    }
    reading_ = true;
    std::exception_ptr failed;
    try {
        if (size == 0) size = read_next(lock, buffer, hashed_);
        if (size > 0) {
            lock.unlock();
            md5_->update(data, size);
            lock.lock();
        }
    } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        failed = std::current_exception();  // reported by digest(), on the caller's thread
    }
    reading_ = false;
    if (failed) failure_ = failed;
    hashed_ += static_cast<int64_t>(size);
    changed_.notify_all();
    return size > 0 && !failed;
}

// Reads the bytes at `at` from the file that holds them, outside the lock;
// 0 when none is ready yet (or the file does not hold them yet: digest()
// asks again).
size_t ContentCheck::read_next(std::unique_lock<std::mutex>& lock, char* buffer, int64_t at) {
    while (!segments_.empty() && segments_.begin()->second.end <= at) segments_.erase(segments_.begin());
    const FileHandle* file = nullptr;
    int64_t from = at;
    int64_t end = 0;
    if (at < known_) {
        end = pieces_.empty() ? known_ : std::min(known_, pieces_.front().at);
        if (!reader_.is_open()) reader_ = FileHandle(partial_, FileHandle::Mode::Read);
        file = &reader_;
    } else if (!segments_.empty() && segments_.begin()->first <= at) {
        file = &segments_.begin()->second.file;
        from = at - segments_.begin()->first;
        end = segments_.begin()->second.end;
    }
    if (file == nullptr) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, PIECE_SIZE));
    // An earlier run may have left gigabytes: a stop is honoured between pieces.
    stop::throw_if_requested();
    lock.unlock();
    const size_t got = file->read_at(buffer, want, from);
    lock.lock();
    return got;
}

bool ContentCheck::hash_inline(const char* data, size_t size) {
    if (!small_ || scheduled_ || hashed_ != known_ || failure_) return false;
    md5_->update(data, size);
    hashed_ += static_cast<int64_t>(size);
    known_ += static_cast<int64_t>(size);
    return true;
}

void ContentCheck::restart() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !reading_; });  // at most the piece being hashed
    md5_.emplace();
    hashed_ = 0;
    known_ = 0;
    pieces_.clear();
    segments_.clear();
    reader_ = FileHandle();  // the file is written anew
    failure_ = nullptr;
}

void ContentCheck::add(const char* data, size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (size == 0 || hash_inline(data, size)) return;
    // Without a file to read back from, the bytes must wait in memory.
    if (partial_.empty()) changed_.wait(lock, [this] { return pieces_.size() < MOST_QUEUED || failure_; });
    if (pieces_.size() < MOST_QUEUED) pieces_.push_back({known_, std::vector<char>(data, data + size)});
    known_ += static_cast<int64_t>(size);
    schedule(lock);
}

void ContentCheck::add_at(int64_t at, const char* data, size_t size) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (at > known_) known_ = at;  // on disk: read back in its turn
    }
    add(data, size);
}

void ContentCheck::catch_up(const std::filesystem::path& partial) {
    std::error_code error;
    const auto length = std::filesystem::file_size(partial, error);
    std::unique_lock<std::mutex> lock(mutex_);
    if (partial_.empty()) partial_ = partial;
    if (error || static_cast<int64_t>(length) <= known_) return;
    // A partial file its user may write but not read resumes without a
    // listed hash; with one, its bytes cannot be checked.
    if (::faccessat(AT_FDCWD, partial.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) {
        throw FileSystemError(fmt::format(
            "cannot read '{}' to check the bytes already in it against the listed hash: {} (make it readable, or "
            "delete it to start the file over)",
            partial.string(), std::strerror(EACCES)));
    }
    known_ = static_cast<int64_t>(length);
    schedule(lock);
}

void ContentCheck::catch_up_before_resuming(const std::filesystem::path& partial) {
    catch_up(partial);
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
    if (failure_) std::rethrow_exception(failure_);
}

void ContentCheck::add_segment(int64_t first, const std::filesystem::path& file, int64_t length) {
    FileHandle reader(file, FileHandle::Mode::Read);  // open before the join deletes it
    std::unique_lock<std::mutex> lock(mutex_);
    if (first + length <= hashed_) return;
    segments_.try_emplace(first, SegmentSource{first + length, std::move(reader)});
    schedule(lock);
}

std::string ContentCheck::digest(const std::filesystem::path& partial) {
    catch_up(partial);
    std::unique_lock<std::mutex> lock(mutex_);
    for (int64_t before = -1;; before = hashed_) {
        wait_idle(lock);
        if (failure_) std::rethrow_exception(failure_);
        if (hashed_ >= known_) return md5_->hex_digest();
        if (hashed_ == before) {
            throw FileSystemError(fmt::format("'{}' ended after {} of its {} bytes while it was checked against the "
                                              "listed hash",
                                              partial.string(), hashed_, known_));
        }
        schedule(lock);
    }
}

}  // namespace tarvik
