// download_file: one file of a model into its partial file ("<target>.part"),
// resumed from the partial file's length, renamed onto the target only once
// the whole body is in; its steps are those of FileDownload, its requests
// transfers of the command's loop (download_transfer.hpp).
#include <fmt/format.h>

#include "tarvik/api/api.hpp"
#include "tarvik/api/download_transfer.hpp"
#include "tarvik/download/file_download.hpp"
#include "tarvik/download/partial_files.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

namespace tarvik::api {

namespace fs = std::filesystem;

http::Request file_content_request(const ZentrelApi& api, const std::string& model_name, const std::string& remote_path,
                                   const std::optional<std::string>& model_version, const http::Headers& extra) {
    RequestOptions options;
    options.query.emplace_back("path", remote_path);
    if (model_version && !model_version->empty()) options.query.emplace_back("modelVersion", *model_version);
    options.headers = extra;
    options.use_timeout = false;
    // The URL has no query in messages: the file is named apart.
    options.purpose = fmt::format("file '{}'", remote_path);
    options.resend = http::Resend::AnyTime;
    http::Request request = api._prepare_request("GET", Endpoint("/models/").id(model_name).lit("/files/content"), options);
    request.answer_cap.reset();  // a file's content is as long as the file
    return request;
}

namespace {

// The file's requests are the API's content requests for it.
std::unique_ptr<FileDownload> make_download(const ZentrelApi& api, FileDownloadPlan plan,
                                            ProgressCallback progress_callback) {
    ContentRequest content_request = [&api, model = plan.model_name, remote = plan.remote_path,
                                      version = plan.model_version](const http::Headers& extra) {
        return file_content_request(api, model, remote, version, extra);
    };
    return std::make_unique<FileDownload>(std::move(plan), std::move(content_request), std::move(progress_callback));
}

}  // namespace

DownloadTransfer::DownloadTransfer(ZentrelApi& api, TransferLoop& loop, FileDownloadPlan plan,
                                   ProgressCallback progress_callback, DownloadEvents events)
    : api_(api),
      loop_(loop),
      download_(make_download(api, std::move(plan), std::move(progress_callback))),
      events_(std::move(events)) {
    download_->set_on_ready([&loop] { loop.wake(); });
}

bool DownloadTransfer::begin() { return download_->begin(); }

bool DownloadTransfer::start_next() {
    if (!download_) return false;
    const std::optional<size_t> index = download_->next_ready();
    if (!index) return false;
    http::Request& request = download_->request(*index);
    const http::Resend resend = request.resend;
    loop_.start(std::move(request), [this, at = *index, resend](http::Response&&, std::exception_ptr failure) {
        request_ended(at, resend, failure);
    });
    return true;
}

// A request that failed on the way goes again from the bytes it got, after
// its wait, while the others run on. Once no request of the file runs or
// waits, it is joined and put in place, or left for a rerun.
void DownloadTransfer::request_ended(size_t index, http::Resend resend, std::exception_ptr failure) {
    if (!failure) {
        try {
            download_->ended(index);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        const std::optional<std::string> label = download_->segment_label(index);
        retry::Attempts& attempts =
            attempts_.try_emplace(index, api_.retries(), resend, label ? retry::naming(*label, events_.retrying)
                                                                       : events_.retrying)
                .first->second;
        const bool again = loop_.retry(
            attempts, failure,
            [this, index] {
                if (download_) download_->make_ready(index);
            },
            [this, index] { return download_->set_back(index).further; });
        if (again) return;
        download_->failed(index);
        failed_ = true;
        loop_.fail(failure);
        if (events_.failed) events_.failed(failure);
    }
    if (download_->settled()) settle();
}

void DownloadTransfer::settle() {
    if (!failed_ && download_->finishes_in_one_go()) {
        // Made, written and put in place off the loop's thread, while the
        // loop sends the next requests; settled once that is done.
        FileDownload* download = download_.get();
        loop_.off_loop([download] { download->finish(FileDownload::Telling::Later); },
                       [this](std::exception_ptr failure) {
                           download_->tell_written();
                           if (failure) loop_.fail(failure);
                           conclude(failure);
                       });
        return;
    }
    std::exception_ptr failure;
    if (!failed_) {
        try {
            download_->finish();
        } catch (...) {
            failure = std::current_exception();
            loop_.fail(failure);
        }
    }
    conclude(failure);
}

void DownloadTransfer::conclude(std::exception_ptr failure) {
    download_.reset();  // closes its files
    // A copy: the command may destroy this download from its handler.
    const auto settled = events_.settled;
    if (settled) settled(failure);
}

std::unique_ptr<DownloadTransfer> ZentrelApi::download_file(TransferLoop& loop, FileDownloadPlan plan,
                                                            ProgressCallback progress_callback, DownloadEvents events) {
    return std::make_unique<DownloadTransfer>(*this, loop, std::move(plan), std::move(progress_callback),
                                              std::move(events));
}

void ZentrelApi::download_file(const std::string& model_name, const std::string& remote_path, const fs::path& output,
                               const std::optional<std::string>& model_version, std::optional<int64_t> expected_size,
                               const ProgressCallback& progress_callback, const fs::path& partial_file,
                               std::span<const download_segments::Segment> segments) {
    FileDownloadPlan plan{model_name,
                          remote_path,
                          output,
                          partial_file.empty() ? default_partial_path(output) : partial_file,
                          model_version,
                          expected_size,
                          {segments.begin(), segments.end()},
                          1,
                          std::nullopt,
                          {}};
    TransferLoop loop(*client_);
    // Its failures fail the loop, whose run() throws the first.
    const std::unique_ptr<DownloadTransfer> download =
        download_file(loop, std::move(plan), progress_callback, {_announce_to_sink(remote_path), {}, {}});
    if (!download->begin()) return;
    loop.run([&download] { return download->start_next(); });
}

}  // namespace tarvik::api
