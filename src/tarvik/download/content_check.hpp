#pragma once
// Whether a downloaded file holds the bytes its listing names: the MD5 of
// the partial file, taken in file order, compared with the listed hash
// before the file becomes the target.
//
// The hashing never holds up the transfer. Bytes just written are handed
// over in memory while the hash keeps up (a few pieces at most); once it
// falls behind they are only counted and read back from the file later, as
// are the bytes an earlier run left and those a whole-file answer or a join
// puts in the partial file. A later segment's bytes are hashed from its own
// file once it is complete (its descriptor stays open, so the join may
// delete it), in file order. The reading and hashing runs on a small pool
// of threads that every check of the process shares, never on the caller's
// thread; a file of one piece or less is hashed as its bytes arrive, without
// the pool.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/shared/file_handle.hpp"
#include "tarvik/shared/hash.hpp"

namespace tarvik {

/// A listed `contentHash` usable as an MD5: 32 hexadecimal digits, given in
/// lower case; nullopt for anything else (then nothing is checked).
std::optional<std::string> listed_md5(std::string_view text);

class ContentCheck {
public:
    /// `listed_size`: the file's listed size, when known (a small file is
    /// hashed on the spot); `partial`: the partial file (where written
    /// bytes that the hash falls behind on are read back from).
    ContentCheck(std::filesystem::path partial = {}, std::optional<int64_t> listed_size = std::nullopt);
    ~ContentCheck();
    ContentCheck(const ContentCheck&) = delete;
    ContentCheck& operator=(const ContentCheck&) = delete;

    /// The partial file starts over from its first byte.
    void restart();
    /// Bytes just written at the end of the partial file, in order. Never
    /// waits for the hash.
    void add(const char* data, size_t size);
    /// Bytes just written at `at`, the end of the partial file: what lies
    /// between the bytes handed over so far and `at` (a join's) is read
    /// back.
    void add_at(int64_t at, const char* data, size_t size);
    /// The partial file holds bytes past those handed over: they are read
    /// back later. Fails at once (FileSystemError) when the file cannot be
    /// read.
    void catch_up(const std::filesystem::path& partial);
    /// catch_up(), then waits until those bytes are hashed: what an earlier
    /// run left is checked before a request continues it. Interrupted,
    /// between pieces, when a signal asked to stop.
    void catch_up_before_resuming(const std::filesystem::path& partial);
    /// A complete segment file: its `length` bytes are the file's from
    /// `first` on, hashed from it when the hash gets there.
    void add_segment(int64_t first, const std::filesystem::path& file, int64_t length);
    /// The MD5 of the whole partial file, once every byte is hashed;
    /// Interrupted, between pieces, when a signal asked to stop.
    std::string digest(const std::filesystem::path& partial);

    /// The pool's part: hashes what is ready, in order, then lets go.
    void work(char* buffer);

private:
    struct SegmentSource {
        int64_t end = 0;
        FileHandle file;
    };
    struct Piece {
        int64_t at = 0;
        std::vector<char> bytes;
    };
    bool hash_next(std::unique_lock<std::mutex>& lock, char* buffer);
    size_t read_next(std::unique_lock<std::mutex>& lock, char* buffer, int64_t at);
    void schedule(std::unique_lock<std::mutex>& lock);
    void wait_idle(std::unique_lock<std::mutex>& lock);
    bool hash_inline(const char* data, size_t size);

    const bool small_;                 // hashed on the spot, never on the pool
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t hashed_ = 0;               // bytes of the file in the digest
    int64_t known_ = 0;                // bytes of the partial file written so far, hashed or not
    std::deque<Piece> pieces_;         // written bytes still in memory, at most a few
    std::map<int64_t, SegmentSource> segments_;  // by first byte; the pool reads one outside the lock
    std::filesystem::path partial_;    // read back from here
    FileHandle reader_;                // opened by the pool when it first reads back
    bool scheduled_ = false;           // queued on the pool or being worked on there
    bool reading_ = false;             // the pool reads or hashes outside the lock
    bool cancelled_ = false;           // the check is going: the pool lets go of it
    std::exception_ptr failure_;       // a read or the digest failed on the pool
    std::optional<hash::Md5> md5_{std::in_place};
};

}  // namespace tarvik
