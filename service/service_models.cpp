// Models, their file listings and deletions.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include "model_path.hpp"
#include "tarvik/shared/model_path.hpp"
#include "tarvik/shared/text.hpp"
#include "service.hpp"

namespace svc {
namespace {

std::string lower_ascii(std::string text) {
    // The cast to unsigned char matters where char is signed: bytes of multi-byte UTF-8 characters
    // would be negative there, and std::tolower is undefined for such values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An absent member and a null one both read as "", so callers cannot tell them apart and apply
// their own default or check to the empty text. Any other type is refused with the member's name
// in the message.
std::string text_member(const Json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || found->is_null()) return "";
    if (!found->is_string()) throw Refusal(std::string(name) + " 必须是文本 / must be text");
    return found->get<std::string>();
}

// Bytes, compared with the recorded size; a readme of exactly this size is still read.
constexpr uint64_t README_LIMIT = 1048576;

}  // namespace

// Storage, store and faults are held by reference and must outlive the service; only the user name
// is its own.
Service::Service(Storage& storage, Store& store, Faults& faults, std::string user)
    : storage_(storage), store_(store), faults_(faults), user_(std::move(user)) {}

// Takes no lock itself: callers already hold mutex_, which is not recursive. The refusal carries
// the default status, which is why content() does its own lookup to answer 404.
Model Service::model_or_refuse(const std::string& name) {
    auto model = store_.model(name);
    if (!model) throw Refusal("模型不存在: " + name);
    return std::move(*model);
}

int64_t Service::readable_version(const Model& model, const std::optional<std::string>& version) {
    if (!version || version->empty() || *version == DRAFT_VERSION) return DRAFT_ID;
    const auto id = store_.version_id(model.id, *version);
    if (!id) throw Refusal("版本不存在: " + *version);
    return *id;
}

// Everything for an empty request path, the file itself for an exact file
// path, else everything under it as a directory. A path ending with "/"
// only ever names a directory.
Manifest Service::select(int64_t model_id, int64_t version_id, const std::string& request_path) {
    const std::string trimmed = tarvik::normalize_model_path(request_path);
    // This return also guards the back() below, which is undefined on an empty string.
    if (trimmed.empty()) return store_.files(model_id, version_id);
    const auto canonical = canonical_model_path(trimmed);
    if (!canonical) throw Refusal("路径无效: " + request_path);
    // With "a/b" the file a/b is tried first, and only if there is none does the search fall
    // through to the prefix "a/b/". With "a/b/" the file lookup is skipped.
    if (trimmed.back() != '/') {
        if (auto record = store_.file(model_id, version_id, *canonical)) return {{*canonical, std::move(*record)}};
    }
    return store_.files(model_id, version_id, *canonical + "/");
}

// Call inside the transaction that removed or replaced the referring rows, and after those
// changes, or the blobs still count as referred to. The set offers each hash once, although two
// files with equal content put it in the candidates twice.
std::vector<std::string> Service::release_blobs(const std::vector<std::string>& candidates) {
    std::vector<std::string> released;
    for (const std::string& hash : std::set<std::string>(candidates.begin(), candidates.end())) {
        if (store_.release_blob(hash)) released.push_back(hash);
    }
    return released;
}

// Call only after the commit: a deleted file cannot be rolled back, and a failed commit would
// leave rows naming missing content. Callers still hold the lock, so the last blob check in
// complete_session cannot interleave with the removal.
void Service::remove_blob_files(const std::vector<std::string>& hashes) {
    for (const std::string& hash : hashes) storage_.remove_blob(hash);
}

std::string Service::read_readme(const Manifest& files) const {
    for (const auto& [path, record] : files) {
        // The whole path is compared, so docs/readme.md does not count. An oversized match is
        // passed over, and the search goes on to another spelling such as README.md.
        if (lower_ascii(path) != "readme.md" || record.size > README_LIMIT) continue;
        std::ifstream in(storage_.blob_path(record.hash), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Text that is not UTF-8 cannot go into a JSON answer, so it counts as no readme. A blob
        // file that fails to open also ends up as "".
        return tarvik::text::is_utf8(text) ? text : "";
    }
    return "";
}

Json Service::list_models(const std::string& keyword) {
    std::lock_guard lock(mutex_);
    const std::string needle = lower_ascii(keyword);
    Json rows = Json::array();
    for (const Model& model : store_.models()) {
        if (needle.empty() || lower_ascii(model.name).find(needle) != std::string::npos) rows.push_back(model_row(model));
    }
    return rows;
}

Json Service::model_detail(const std::string& name, const std::optional<std::string>& version) {
    std::lock_guard lock(mutex_);
    const Model model = model_or_refuse(name);
    const int64_t version_id = readable_version(model, version);
    const Manifest files = store_.files(model.id, version_id);
    // Same rule as readable_version, so the name shown and the files listed belong to the same
    // version.
    const std::string version_name = version && !version->empty() ? *version : DRAFT_VERSION;
    // The svc:: is needed because the member function hides the free function of the same name.
    // The summary is the draft's even when the files come from a published version.
    return svc::model_detail(model, store_.summary(model.id, DRAFT_ID), store_.published(model.id), version_name,
                             files, read_readme(files));
}

Json Service::list_files(const std::string& name, const std::optional<std::string>& version, const std::string& path) {
    std::lock_guard lock(mutex_);
    const Model model = model_or_refuse(name);
    Json entries = Json::array();
    // A path that matches nothing gives an empty array here, while delete_path refuses it.
    for (const auto& [selected, record] : select(model.id, readable_version(model, version), path)) {
        entries.push_back(file_entry(selected, record));
        if (faults_.list_without_hash()) entries.back().erase("contentHash");
    }
    return entries;
}

ContentSource Service::content(const std::string& name, const std::optional<std::string>& version,
                               const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto model = store_.model(name);
    if (!model) throw Refusal("模型不存在: " + name, 404);
    int64_t version_id = DRAFT_ID;
    try {
        version_id = readable_version(*model, version);
    } catch (const Refusal& refusal) {
        // Rethrown only to change the status: content is fetched as a plain HTTP resource, so a
        // missing version answers 404 like a missing model or file.
        throw Refusal(refusal.what(), 404);
    }
    const auto canonical = canonical_model_path(path);
    const auto record = canonical ? store_.file(model->id, version_id, *canonical) : std::nullopt;
    if (!record) throw Refusal("文件不存在: " + path, 404);
    // The size comes from the blob on disk, not from the record. A record without its blob is the
    // server's own inconsistency, hence 500 rather than 404.
    const auto size = storage_.blob_size(record->hash);
    if (!size) throw Refusal("文件内容丢失: " + path, 500);
    return ContentSource{tarvik::FileHandle(storage_.blob_path(record->hash), tarvik::FileHandle::Mode::Read), *size,
                         record->hash};
}

bool Service::ensure_model(const std::string& name) {
    if (!valid_model_name(name)) throw Refusal("模型名称无效: " + name);
    std::lock_guard lock(mutex_);
    // Lookup and insert share one lock, so two simultaneous calls for a new name cannot both add
    // it. An existing model is left untouched.
    if (store_.model(name)) return false;
    Model model;
    model.name = name;
    model.created_by = user_;
    model.created_at = model.updated_at = now_text();
    Transaction transaction(store_.db());
    store_.add_model(model);
    transaction.commit();
    return true;
}

Json Service::create_model(const Json& request) {
    if (!request.is_object()) throw Refusal("请求体必须是 JSON 对象 / the body must be a JSON object");
    const std::string name = text_member(request, "modelName");
    if (!valid_model_name(name)) throw Refusal("模型名称无效: " + name);
    std::lock_guard lock(mutex_);
    if (store_.model(name)) throw Refusal("模型已存在: " + name);
    Model model;
    model.name = name;
    // The text members are read before the transaction opens, so one of the wrong type refuses the
    // request without touching the store.
    model.task_type = text_member(request, "taskType");
    model.ai_framework = text_member(request, "aiFramework");
    model.license = text_member(request, "license");
    model.description = text_member(request, "description");
    model.created_by = text_member(request, "createdBy");
    if (model.created_by.empty()) model.created_by = user_;
    model.created_at = model.updated_at = now_text();
    Transaction transaction(store_.db());
    model.id = store_.add_model(model);
    transaction.commit();
    return model_row(model);
}

Json Service::publish_version(const std::string& name, const Json& request) {
    // A body that is not an object becomes an empty version name and meets the same check as any
    // other name.
    const std::string version = request.is_object() ? text_member(request, "modelVersion") : "";
    // The draft's name is reserved: readable_version maps it to the draft, so a published version
    // called that could never be read.
    if (!valid_model_name(version) || version == DRAFT_VERSION) throw Refusal("版本名称无效: " + version);
    std::lock_guard lock(mutex_);
    const Model model = model_or_refuse(name);
    if (store_.version_id(model.id, version)) throw Refusal("版本已存在: " + version);
    Transaction transaction(store_.db());
    store_.publish(model.id, version, now_text());
    transaction.commit();
    return {{"modelName", model.name}, {"modelVersion", version}, {"fileCount", store_.summary(model.id, DRAFT_ID).file_count}};
}

Json Service::delete_path(const std::string& name, const std::string& path,
                          const std::optional<std::string>& version) {
    std::lock_guard lock(mutex_);
    const Model model = model_or_refuse(name);
    if (version && !version->empty() && *version != DRAFT_VERSION) {
        throw Refusal("已发布的版本只读，不能删除文件 / published versions are read-only");
    }
    // An empty path makes select return every file, so without this check it would delete the
    // whole draft.
    if (tarvik::normalize_model_path(path).empty()) throw Refusal("路径不能为空 / the path must not be empty");
    const Manifest selected = select(model.id, DRAFT_ID, path);
    if (selected.empty()) throw Refusal("文件或目录不存在: " + path);
    Transaction transaction(store_.db());
    std::vector<std::string> candidates;
    Json deleted = Json::array();
    for (const auto& [file, record] : selected) {
        store_.remove_draft_file(model.id, file);
        candidates.push_back(record.hash);
        deleted.push_back("/" + file);
    }
    store_.set_model_updated(model.id, now_text());
    // Runs after the loop has removed the draft rows, and before the commit, so file rows and blob
    // rows change together.
    const std::vector<std::string> released = release_blobs(candidates);
    transaction.commit();
    remove_blob_files(released);
    return {{"modelName", model.name}, {"deletedCount", deleted.size()}, {"deletedFiles", deleted}};
}

Json Service::delete_model(const std::string& name) {
    std::lock_guard lock(mutex_);
    const Model model = model_or_refuse(name);
    Transaction transaction(store_.db());
    const std::vector<std::string> released = release_blobs(store_.remove_model(model.id));
    transaction.commit();
    // Files go after the commit: if it throws, the rows still find their parts and blobs, and a
    // crash from here on leaves only files that no row names.
    storage_.remove_model_parts(model.id);
    remove_blob_files(released);
    return {{"modelName", name}, {"deleted", true}};
}

}  // namespace svc
