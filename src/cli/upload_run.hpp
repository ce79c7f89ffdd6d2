#pragma once
// The transfers of one `models upload`: the session plan's entries in order,
// reused files reported, and for the others every part the service does not
// hold yet, up to the client's jobs at once across files; with one at a
// time, one part after the other. What is printed comes out in the plan's
// order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "console/progress.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/upload/files.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

namespace cli {

/// The local files by their model path with one leading "/", as the plan
/// names them.
using FilesByPlanPath = std::map<std::string, const tarvik::files::LocalFile*>;

/// `remote_path` with exactly one leading "/".
std::string plan_path(std::string_view remote_path);

class UploadRun {
public:
    /// `service_holds_parts` becomes true once the service is known to hold
    /// a part of this session (a rerun then skips it).
    UploadRun(tarvik::api::ZentrelApi& api, console::Progress& progress, std::string session_id, int64_t chunk_size,
              const tarvik::api::Json& plan, const FilesByPlanPath& files, bool& service_holds_parts);
    ~UploadRun();

    /// Sends every missing part; the first failure leaves once the parts
    /// under way have ended.
    void run();

private:
    struct OpenFile;
    struct Entry;

    void show_total();
    bool start_next();
    bool open_next_entry();
    void send_part(Entry& entry, int64_t number, int64_t size);
    void part_ended(const std::shared_ptr<OpenFile>& file, int64_t size, std::exception_ptr error);
    void settle(OpenFile& file);
    void check_unchanged_after_upload(const OpenFile& file);
    void record(OpenFile& file, std::exception_ptr failure);
    void record_reused(const std::string& path);

    tarvik::api::ZentrelApi& api_;
    console::Progress& progress_;
    std::string session_id_;
    int64_t chunk_size_;
    const tarvik::api::Json& plan_;
    const FilesByPlanPath& files_;
    bool& service_holds_parts_;
    tarvik::TransferLoop loop_;
    size_t next_entry_ = 0;
    std::unique_ptr<Entry> current_;  // the entry whose parts are being taken
};

}  // namespace cli
