// Models, their file listings and deletions.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "model_path.hpp"
#include "service.hpp"

namespace svc {
namespace {

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string text_member(const Json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || found->is_null()) return "";
    if (!found->is_string()) throw Refusal(std::string(name) + " 必须是文本 / must be text");
    return found->get<std::string>();
}

constexpr uint64_t README_LIMIT = 1048576;

}  // namespace

Service::Service(Storage& storage, Faults& faults, std::string user)
    : storage_(storage), faults_(faults), user_(std::move(user)), sessions_(storage) {
    const auto text = storage_.load_state();
    if (!text) return;
    const Json json = Json::parse(*text);
    state_ = state_from_json(json);
    // A data directory of the older layout kept its sessions in state.json.
    if (json.contains("sessions")) {
        for (Session& session : sessions_in_state_json(json)) sessions_.add(std::move(session));
        save();
    }
}

void Service::save() { storage_.save_state(state_to_json(state_).dump(1)); }

Model& Service::model_or_refuse(const std::string& name) {
    Model* model = find_model(state_, name);
    if (model == nullptr) throw Refusal("模型不存在: " + name);
    return *model;
}

std::string Service::read_readme(const Manifest& files) const {
    for (const auto& [path, record] : files) {
        if (lower_ascii(path) != "readme.md" || record.size > README_LIMIT) continue;
        std::ifstream in(storage_.blob_path(record.hash), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return valid_utf8(text) ? text : "";
    }
    return "";
}

Json Service::list_models(const std::string& keyword) {
    std::lock_guard lock(mutex_);
    const std::string needle = lower_ascii(keyword);
    Json rows = Json::array();
    for (const Model& model : state_.models) {
        if (needle.empty() || lower_ascii(model.name).find(needle) != std::string::npos) rows.push_back(model_row(model));
    }
    return rows;
}

Json Service::model_detail(const std::string& name, const std::optional<std::string>& version) {
    std::lock_guard lock(mutex_);
    const Model& model = model_or_refuse(name);
    const Manifest& files = manifest_for(model, version);
    const std::string version_name = version && !version->empty() ? *version : DRAFT_VERSION;
    return svc::model_detail(model, version_name, files, read_readme(files));
}

Json Service::list_files(const std::string& name, const std::optional<std::string>& version, const std::string& path) {
    std::lock_guard lock(mutex_);
    const Model& model = model_or_refuse(name);
    const Manifest& files = manifest_for(model, version);
    Json entries = Json::array();
    for (const std::string& selected : select_paths(files, path)) entries.push_back(file_entry(selected, files.at(selected)));
    return entries;
}

ContentSource Service::content(const std::string& name, const std::optional<std::string>& version,
                               const std::string& path) {
    std::lock_guard lock(mutex_);
    const Model* model = find_model(state_, name);
    if (model == nullptr) throw Refusal("模型不存在: " + name, 404);
    const Manifest* files = nullptr;
    try {
        files = &manifest_for(*model, version);
    } catch (const Refusal& refusal) {
        throw Refusal(refusal.what(), 404);
    }
    const auto canonical = canonical_model_path(path);
    const auto found = canonical ? files->find(*canonical) : files->end();
    if (found == files->end()) throw Refusal("文件不存在: " + path, 404);
    const auto size = storage_.blob_size(found->second.hash);
    if (!size) throw Refusal("文件内容丢失: " + path, 500);
    return ContentSource{storage_.blob_path(found->second.hash), *size};
}

bool Service::ensure_model(const std::string& name) {
    if (!valid_model_name(name)) throw Refusal("模型名称无效: " + name);
    std::lock_guard lock(mutex_);
    if (find_model(state_, name) != nullptr) return false;
    Model model;
    model.id = state_.next_model_id++;
    model.name = name;
    model.created_by = user_;
    model.created_at = model.updated_at = now_text();
    state_.models.push_back(std::move(model));
    save();
    return true;
}

Json Service::create_model(const Json& request) {
    if (!request.is_object()) throw Refusal("请求体必须是 JSON 对象 / the body must be a JSON object");
    const std::string name = text_member(request, "modelName");
    if (!valid_model_name(name)) throw Refusal("模型名称无效: " + name);
    std::lock_guard lock(mutex_);
    if (find_model(state_, name) != nullptr) throw Refusal("模型已存在: " + name);
    Model model;
    model.id = state_.next_model_id++;
    model.name = name;
    model.task_type = text_member(request, "taskType");
    model.ai_framework = text_member(request, "aiFramework");
    model.license = text_member(request, "license");
    model.description = text_member(request, "description");
    model.created_by = text_member(request, "createdBy");
    if (model.created_by.empty()) model.created_by = user_;
    model.created_at = model.updated_at = now_text();
    state_.models.push_back(model);
    save();
    return model_row(model);
}

Json Service::publish_version(const std::string& name, const Json& request) {
    const std::string version = request.is_object() ? text_member(request, "modelVersion") : "";
    if (!valid_model_name(version) || version == DRAFT_VERSION) throw Refusal("版本名称无效: " + version);
    std::lock_guard lock(mutex_);
    Model& model = model_or_refuse(name);
    for (const Version& existing : model.versions) {
        if (existing.name == version) throw Refusal("版本已存在: " + version);
    }
    model.versions.push_back(Version{version, now_text(), model.draft});
    save();
    return {{"modelName", model.name}, {"modelVersion", version}, {"fileCount", model.draft.size()}};
}

void Service::collect_garbage(const std::set<std::string>& candidates) {
    const std::set<std::string> kept = referenced_hashes(state_);
    for (const std::string& hash : candidates) {
        if (kept.count(hash) == 0) storage_.remove_blob(hash);
    }
}

Json Service::delete_path(const std::string& name, const std::string& path,
                          const std::optional<std::string>& version) {
    std::lock_guard lock(mutex_);
    Model& model = model_or_refuse(name);
    if (version && !version->empty() && *version != DRAFT_VERSION) {
        throw Refusal("已发布的版本只读，不能删除文件 / published versions are read-only");
    }
    if (trim_model_path(path).empty()) throw Refusal("路径不能为空 / the path must not be empty");
    const std::vector<std::string> selected = select_paths(model.draft, path);
    if (selected.empty()) throw Refusal("文件或目录不存在: " + path);
    std::set<std::string> released;
    Json deleted = Json::array();
    for (const std::string& file : selected) {
        released.insert(model.draft.at(file).hash);
        model.draft.erase(file);
        deleted.push_back("/" + file);
    }
    model.updated_at = now_text();
    save();
    collect_garbage(released);
    return {{"modelName", model.name}, {"deletedCount", deleted.size()}, {"deletedFiles", deleted}};
}

Json Service::delete_model(const std::string& name) {
    std::lock_guard lock(mutex_);
    Model& model = model_or_refuse(name);
    const int64_t id = model.id;
    std::set<std::string> released;
    for (const auto& entry : model.draft) released.insert(entry.second.hash);
    for (const Version& version : model.versions) {
        for (const auto& entry : version.files) released.insert(entry.second.hash);
    }
    state_.models.erase(std::find_if(state_.models.begin(), state_.models.end(),
                                     [&](const Model& candidate) { return candidate.id == id; }));
    sessions_.remove_model(id);
    save();
    storage_.remove_model_parts(id);
    collect_garbage(released);
    return {{"modelName", name}, {"deleted", true}};
}

}  // namespace svc
