#pragma once
// One file's download as transfers of a command's loop: its FileDownload's
// requests go out as the loop has room, beside whatever else runs, and
// each request that fails on the way goes again from the bytes it got, as
// its attempts allow (attempts.hpp). What the command hears: DownloadEvents.

#include <cstddef>
#include <exception>
#include <map>
#include <memory>

#include "tarvik/api/api.hpp"
#include "tarvik/download/file_download.hpp"
#include "tarvik/transfer/attempts.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

namespace tarvik::api {

class DownloadTransfer {
public:
    /// Made by ZentrelApi::download_file.
    DownloadTransfer(ZentrelApi& api, TransferLoop& loop, FileDownloadPlan plan, ProgressCallback progress_callback,
                     DownloadEvents events);
    DownloadTransfer(const DownloadTransfer&) = delete;
    DownloadTransfer& operator=(const DownloadTransfer&) = delete;

    /// Joins what earlier runs left. false when the file is already
    /// complete (it is in place, nothing to send, no event comes).
    bool begin();
    /// Bytes of the file on disk once begin() has joined them.
    int64_t on_disk() const { return download_->on_disk(); }
    /// The partial file's length as begin() first found it.
    int64_t found_on_disk() const { return download_->found_on_disk(); }
    /// Starts one of its requests that may go now (from the loop's
    /// start_next); false when none may.
    bool start_next();

private:
    void request_ended(size_t index, http::Resend resend, std::exception_ptr failure);
    void settle();
    void conclude(std::exception_ptr failure);

    ZentrelApi& api_;
    TransferLoop& loop_;
    std::unique_ptr<FileDownload> download_;  // gone once settled: its files are closed
    DownloadEvents events_;
    std::map<size_t, retry::Attempts> attempts_;  // of each request that failed
    bool failed_ = false;
};

}  // namespace tarvik::api
