/*
 * Turns catalogue records into the JSON objects that describe models and files, and supplies the
 * current UTC time as text or as seconds. The detail object starts as a plain model row, then
 * gains the version list, the totals and one file entry per manifest item. Nothing is stored here:
 * the JSON is built from the arguments alone.
 */
#include "catalog.hpp"

#include <ctime>

namespace svc {
namespace {

uint64_t total_size(const Manifest& files) {
    uint64_t total = 0;
    for (const auto& entry : files) total += entry.second.size;
    return total;
}

// "a/b.txt" gives "b.txt"; a path without a slash is returned whole, and one ending in a slash
// gives an empty name.
std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// gmtime_r writes into the local tm rather than a shared static one, so concurrent calls do not
// disturb each other. Time 0 gives "1970-01-01T00:00:00Z", 20 characters, which fits the buffer.
std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

Json model_row(const Model& model) {
    return {{"modelName", model.name},     {"taskType", model.task_type}, {"aiFramework", model.ai_framework},
            {"createdBy", model.created_by}, {"license", model.license},   {"description", model.description},
            {"createdAt", model.created_at}, {"updatedAt", model.updated_at}};
}

Json file_entry(const std::string& path, const FileRecord& record) {
    return {{"filePath", "/" + path},
            {"fileName", base_name(path)},
            {"fileSize", record.size},
            {"contentHash", record.hash},
            {"updatedAt", record.updated_at}};
}

// draft and published feed only the version list, with the draft first. version_name, files and
// readme describe the one version being shown; the caller must pass a matching set, as nothing
// here compares them.
Json model_detail(const Model& model, const VersionSummary& draft, const std::vector<VersionSummary>& published,
                  const std::string& version_name, const Manifest& files, const std::string& readme) {
    Json detail = model_row(model);
    Json versions = Json::array();
    versions.push_back({{"modelVersion", DRAFT_VERSION},
                        {"status", "draft"},
                        {"fileCount", draft.file_count},
                        {"totalSize", draft.total_size},
                        {"updatedAt", model.updated_at}});
    for (const VersionSummary& version : published) {
        versions.push_back({{"modelVersion", version.name},
                            {"status", "published"},
                            {"fileCount", version.file_count},
                            {"totalSize", version.total_size},
                            {"createdAt", version.created_at}});
    }
    detail["versions"] = versions;
    detail["modelVersion"] = version_name;
    detail["fileCount"] = files.size();
    detail["totalSize"] = total_size(files);
    detail["readmeContent"] = readme;
    Json entries = Json::array();
    for (const auto& [path, record] : files) entries.push_back(file_entry(path, record));
    detail["files"] = entries;
    return detail;
}

}  // namespace svc
