#include "catalog.hpp"

#include <ctime>

#include "model_path.hpp"

namespace svc {
namespace {

Json manifest_to_json(const Manifest& files) {
    Json out = Json::object();
    for (const auto& [path, record] : files) {
        out[path] = {{"hash", record.hash}, {"size", record.size}, {"updatedAt", record.updated_at}};
    }
    return out;
}

Manifest manifest_from_json(const Json& json) {
    Manifest files;
    for (const auto& [path, record] : json.items()) {
        files[path] = FileRecord{record.at("hash").get<std::string>(), record.at("size").get<uint64_t>(),
                                 record.value("updatedAt", "")};
    }
    return files;
}

uint64_t total_size(const Manifest& files) {
    uint64_t total = 0;
    for (const auto& entry : files) total += entry.second.size;
    return total;
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

Json state_to_json(const State& state) {
    Json models = Json::array();
    for (const Model& model : state.models) {
        Json versions = Json::array();
        for (const Version& version : model.versions) {
            versions.push_back(
                {{"name", version.name}, {"createdAt", version.created_at}, {"files", manifest_to_json(version.files)}});
        }
        models.push_back({{"id", model.id},
                          {"name", model.name},
                          {"taskType", model.task_type},
                          {"aiFramework", model.ai_framework},
                          {"createdBy", model.created_by},
                          {"license", model.license},
                          {"description", model.description},
                          {"createdAt", model.created_at},
                          {"updatedAt", model.updated_at},
                          {"draft", manifest_to_json(model.draft)},
                          {"versions", versions}});
    }
    return {{"nextModelId", state.next_model_id}, {"models", models}};
}

Json session_to_json(const Session& session) {
    Json files = Json::array();
    for (const SessionFile& file : session.files) {
        files.push_back({{"fileId", file.file_id},
                         {"declaredPath", file.declared_path},
                         {"path", file.path},
                         {"hash", file.hash},
                         {"size", file.size},
                         {"partCount", file.part_count},
                         {"reuse", file.reuse},
                         {"key", file.key}});
    }
    return {{"id", session.id},
            {"modelId", session.model_id},
            {"modelName", session.model_name},
            {"chunkSize", session.chunk_size},
            {"files", files},
            {"completed", session.completed},
            {"summary", session.summary},
            {"createdAt", session.created_at}};
}

Session session_from_json(const Json& item) {
    Session session;
    session.id = item.at("id").get<std::string>();
    session.model_id = item.at("modelId").get<int64_t>();
    session.model_name = item.at("modelName").get<std::string>();
    session.chunk_size = item.at("chunkSize").get<uint64_t>();
    session.completed = item.value("completed", false);
    session.summary = item.value("summary", Json());
    session.created_at = item.value("createdAt", "");
    for (const Json& file : item.value("files", Json::array())) {
        session.files.push_back(SessionFile{file.at("fileId").get<std::string>(),
                                            file.at("declaredPath").get<std::string>(),
                                            file.at("path").get<std::string>(), file.at("hash").get<std::string>(),
                                            file.at("size").get<uint64_t>(), file.at("partCount").get<int64_t>(),
                                            file.at("reuse").get<bool>(), file.at("key").get<std::string>()});
    }
    return session;
}

std::vector<Session> sessions_in_state_json(const Json& json) {
    std::vector<Session> sessions;
    for (const Json& item : json.value("sessions", Json::array())) sessions.push_back(session_from_json(item));
    return sessions;
}

State state_from_json(const Json& json) {
    State state;
    state.next_model_id = json.value("nextModelId", int64_t{1});
    for (const Json& item : json.value("models", Json::array())) {
        Model model;
        model.id = item.at("id").get<int64_t>();
        model.name = item.at("name").get<std::string>();
        model.task_type = item.value("taskType", "");
        model.ai_framework = item.value("aiFramework", "");
        model.created_by = item.value("createdBy", "");
        model.license = item.value("license", "");
        model.description = item.value("description", "");
        model.created_at = item.value("createdAt", "");
        model.updated_at = item.value("updatedAt", "");
        model.draft = manifest_from_json(item.value("draft", Json::object()));
        for (const Json& version : item.value("versions", Json::array())) {
            model.versions.push_back(Version{version.at("name").get<std::string>(), version.value("createdAt", ""),
                                             manifest_from_json(version.value("files", Json::object()))});
        }
        state.models.push_back(std::move(model));
    }
    return state;
}

Model* find_model(State& state, const std::string& name) {
    for (Model& model : state.models) {
        if (model.name == name) return &model;
    }
    return nullptr;
}

const Manifest& manifest_for(const Model& model, const std::optional<std::string>& version) {
    if (!version || version->empty() || *version == DRAFT_VERSION) return model.draft;
    for (const Version& published : model.versions) {
        if (published.name == *version) return published.files;
    }
    throw Refusal("版本不存在: " + *version);
}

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

Json model_detail(const Model& model, const std::string& version_name, const Manifest& files,
                  const std::string& readme) {
    Json detail = model_row(model);
    Json versions = Json::array();
    versions.push_back({{"modelVersion", DRAFT_VERSION},
                        {"status", "draft"},
                        {"fileCount", model.draft.size()},
                        {"totalSize", total_size(model.draft)},
                        {"updatedAt", model.updated_at}});
    for (const Version& version : model.versions) {
        versions.push_back({{"modelVersion", version.name},
                            {"status", "published"},
                            {"fileCount", version.files.size()},
                            {"totalSize", total_size(version.files)},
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

std::vector<std::string> select_paths(const Manifest& files, const std::string& request_path) {
    const std::string trimmed = trim_model_path(request_path);
    std::vector<std::string> out;
    if (trimmed.empty()) {
        for (const auto& entry : files) out.push_back(entry.first);
        return out;
    }
    const auto canonical = canonical_model_path(trimmed);
    if (!canonical) throw Refusal("路径无效: " + request_path);
    if (trimmed.back() != '/' && files.count(*canonical) != 0) return {*canonical};
    const std::string prefix = *canonical + "/";
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        out.push_back(it->first);
    }
    return out;
}

std::set<std::string> referenced_hashes(const State& state) {
    std::set<std::string> hashes;
    for (const Model& model : state.models) {
        for (const auto& entry : model.draft) hashes.insert(entry.second.hash);
        for (const Version& version : model.versions) {
            for (const auto& entry : version.files) hashes.insert(entry.second.hash);
        }
    }
    return hashes;
}

}  // namespace svc
