#pragma once
// One big file fetched as several ranged requests at once (the layout and
// its files: download_segments.hpp), for a caller that sends the requests
// itself, as with FileDownload.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/api.hpp"
#include "tarvik/download_segments.hpp"

namespace tarvik::api {

class SegmentedDownload {
public:
    SegmentedDownload(ZentrelApi& api, std::string model_name, std::string remote_path,
                      std::filesystem::path output, std::optional<std::string> model_version, int64_t size,
                      ProgressCallback progress_callback, std::filesystem::path partial,
                      std::vector<download_segments::Segment> segments);
    ~SegmentedDownload();
    SegmentedDownload(const SegmentedDownload&) = delete;
    SegmentedDownload& operator=(const SegmentedDownload&) = delete;

    /// Joins what earlier runs left. false when that completed the file
    /// (it is in place, nothing to send).
    bool begin();
    /// Called when requests become ready while others run (the first
    /// answer showed ranges are served).
    void set_on_ready(std::function<void()> on_ready) { on_ready_ = std::move(on_ready); }
    /// Bytes of the file on disk once begin() has joined them.
    int64_t on_disk() const { return on_disk_; }

    /// A request that may go out now (its trace is written), or nullopt.
    /// The first one must answer before any other is offered: only a ranged
    /// answer shows the service serves ranges; to a whole-file answer it
    /// alone fetches the file.
    std::optional<size_t> next_ready();
    http::Request& request(size_t index);
    /// Request `index` ended without a transport failure; throws when its
    /// body fell short. Its bytes stay in its file either way.
    void ended(size_t index);
    /// Request `index` failed: what it wrote stays in its file.
    void failed(size_t index);
    /// No request is under way and none will be offered.
    bool settled() const;
    /// Once every request ended well: joins the segment files in order and
    /// puts the file in place.
    void finish();

private:
    struct Piece;
    http::Request piece_request(Piece& piece);
    void complete_without_segments();
    void join_finished();
    bool offering() const;

    ZentrelApi& api_;
    std::string model_name_;
    std::string remote_path_;
    std::filesystem::path output_;
    std::optional<std::string> model_version_;
    int64_t size_;
    ProgressCallback progress_callback_;
    std::filesystem::path partial_;
    std::vector<download_segments::Segment> segments_;
    std::vector<std::unique_ptr<Piece>> pieces_;  // the first: the partial file's own
    int64_t on_disk_ = 0;
    bool ranges_served_ = false;  // the first answer was the range asked for
    bool whole_body_ = false;     // ... or the whole file
    bool complete_already_ = false;
    bool any_failed_ = false;
    std::string shown_url_;
    std::function<void()> on_ready_;
};

}  // namespace tarvik::api
