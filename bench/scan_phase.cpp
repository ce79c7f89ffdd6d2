// The upload's scan and MD5 phase alone, as `models upload` runs it (the
// listing, the sort, the hashing and its progress on stdout), for
// bench/upload_hashing to time beside md5sum on the same files: nothing
// after the scan (the session's request, the connection) is in its time.
//
// Usage: scan_phase FOLDER JOBS
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "cli/hash_progress.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scan_phase FOLDER JOBS\n");
        return 2;
    }
    try {
        const auto records = cli::scan_with_progress(argv[1], std::nullopt, std::atoi(argv[2]), {});
        std::fprintf(stderr, "%zu files\n", records.size());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "scan_phase: %s\n", failure.what());
        return 1;
    }
    return 0;
}
