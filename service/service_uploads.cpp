// Upload sessions: the plan, the parts and the completion. Parts are kept
// per (model, path, hash, size, chunk size), not per session, so that a new
// session for the same file picks up what an interrupted one delivered. A
// completed session is forgotten: what a later upload can reuse lives on in
// the file records and the blobs.
#include <algorithm>
#include <vector>

#include "model_path.hpp"
#include "random_id.hpp"
#include "service.hpp"
#include "tarvik/shared/hash.hpp"

namespace svc {
namespace {

constexpr uint64_t MAX_CHUNK_SIZE = uint64_t{16} << 30;
constexpr int64_t MAX_PART_COUNT = 1000000;
constexpr size_t MAX_FILES = 100000;
constexpr size_t PIECE = 1048576;

uint64_t whole_number(const Json& value, const std::string& what) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    throw Refusal(what + " 必须是非负整数 / must be a whole number");
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<uint64_t> part_size_of(uint64_t file_size, uint64_t chunk_size, int64_t part_count, int64_t part_number) {
    if (part_number < 1 || part_number > part_count) return std::nullopt;
    const uint64_t offset = static_cast<uint64_t>(part_number - 1) * chunk_size;
    if (offset >= file_size) return file_size == 0 ? std::optional<uint64_t>(0) : std::nullopt;
    return std::min(chunk_size, file_size - offset);
}

Json Service::held_parts(int64_t model_id, const SessionFile& file, uint64_t chunk_size) {
    Json held = Json::array();
    if (file.reuse) return held;
    for (const HeldPart& part : store_.held_parts(model_id, file.key)) {
        if (part_size_of(file.size, chunk_size, file.part_count, part.number) == part.size) held.push_back(part.number);
    }
    return held;
}

Json Service::create_session(const Json& request) {
    if (!request.is_object()) throw Refusal("请求体必须是 JSON 对象 / the body must be a JSON object");
    const Json& name = request.value("modelName", Json());
    if (!name.is_string()) throw Refusal("缺少 modelName / modelName is required");
    const uint64_t chunk_size = whole_number(request.value("chunkSize", Json()), "chunkSize");
    if (chunk_size < 1 || chunk_size > MAX_CHUNK_SIZE) throw Refusal("chunkSize 超出范围 / chunkSize out of range");
    const Json& files = request.value("files", Json::array());
    if (!files.is_array() || files.size() > MAX_FILES) throw Refusal("files 必须是数组 / files must be an array");

    std::lock_guard lock(mutex_);
    const Model model = model_or_refuse(name.get<std::string>());
    Session session;
    session.id = random_hex(8);
    session.model_id = model.id;
    session.model_name = model.name;
    session.chunk_size = chunk_size;
    session.created_at = now_text();
    Json plan = Json::array();
    for (const Json& item : files) {
        if (!item.is_object() || !item.value("path", Json()).is_string()) {
            throw Refusal("files 的每一项都需要 path / every file needs a path");
        }
        SessionFile file;
        file.declared_path = item["path"].get<std::string>();
        const auto canonical = canonical_model_path(file.declared_path);
        if (!canonical) throw Refusal("路径无效: " + file.declared_path);
        file.path = *canonical;
        file.size = whole_number(item.value("size", Json()), "size");
        const Json& hash = item.value("contentHash", Json());
        if (!hash.is_string() || !valid_md5(hash.get<std::string>())) {
            throw Refusal("contentHash 必须是 32 位小写十六进制 MD5 / contentHash must be a lowercase hex MD5");
        }
        file.hash = hash.get<std::string>();
        file.file_id = std::to_string(session.files.size() + 1);
        const uint64_t parts = file.size == 0 ? 0 : (file.size - 1) / chunk_size + 1;
        if (parts > static_cast<uint64_t>(MAX_PART_COUNT)) throw Refusal("分片数过多，请增大 chunkSize");
        file.part_count = static_cast<int64_t>(parts);
        file.reuse = store_.blob(file.hash) == file.size && storage_.blob_size(file.hash) == file.size;
        file.key = tarvik::hash::md5_hex(std::to_string(model.id) + "\n" + file.path + "\n" + file.hash + "\n" +
                                         std::to_string(file.size) + "\n" + std::to_string(chunk_size));

        std::string plan_path = file.declared_path;
        plan_path.erase(0, plan_path.find_first_not_of('/'));
        Json entry = {{"path", "/" + plan_path},
                      {"action", file.reuse ? "reuse" : "upload"},
                      {"fileId", file.file_id},
                      {"fileSize", file.size},
                      {"contentHash", file.hash}};
        if (!file.reuse) {
            entry["partCount"] = file.part_count;
            entry["uploadedParts"] = held_parts(model.id, file, chunk_size);
        }
        plan.push_back(entry);
        session.files.push_back(std::move(file));
    }
    Transaction transaction(store_.db());
    store_.add_session(session, now_seconds());
    transaction.commit();
    return {{"sessionId", session.id}, {"modelName", name}, {"chunkSize", chunk_size}, {"files", plan}};
}

Json Service::get_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    const auto session = store_.session(session_id);
    if (!session) throw Refusal("上传会话不存在: " + session_id);
    Json files = Json::array();
    for (const SessionFile& file : store_.session_files(session_id)) {
        files.push_back({{"path", "/" + file.path},
                         {"fileId", file.file_id},
                         {"action", file.reuse ? "reuse" : "upload"},
                         {"fileSize", file.size},
                         {"partCount", file.part_count},
                         {"uploadedParts", held_parts(session->model_id, file, session->chunk_size)}});
    }
    return {{"sessionId", session->id},
            {"modelName", session->model_name},
            {"chunkSize", session->chunk_size},
            {"status", "open"},
            {"createdAt", session->created_at},
            {"files", files}};
}

PartTarget Service::part_target(const std::string& session_id, const std::string& file_id, int64_t part_number) {
    std::lock_guard lock(mutex_);
    const auto session = store_.session(session_id);
    if (!session) throw Refusal("上传会话不存在: " + session_id);
    const auto file = store_.session_file(session_id, file_id);
    if (!file) throw Refusal("会话中没有这个文件: " + file_id);
    if (file->reuse) throw Refusal("该文件已复用，无需上传: " + file->declared_path);
    const auto expected = part_size_of(file->size, session->chunk_size, file->part_count, part_number);
    if (!expected) throw Refusal("分片编号超出范围: " + std::to_string(part_number));
    return PartTarget{session->model_id, file->key, *expected};
}

Json Service::put_part(const std::string& session_id, const std::string& file_id, const std::string& part_text,
                       const BodyReader& read_body) {
    const auto drain = [&] { read_body([](const char*, size_t) { return true; }); };
    PartTarget target;
    int64_t part_number = 0;
    try {
        if (part_text.empty() || part_text.size() > 9 ||
            !std::all_of(part_text.begin(), part_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw Refusal("分片编号无效: " + part_text);
        }
        part_number = std::stoll(part_text);
        target = part_target(session_id, file_id, part_number);
        if (faults_.take_part_failure(part_number)) {
            throw Refusal("模拟故障：分片 " + part_text + " 上传失败 / injected fault", 500);
        }
    } catch (const Refusal&) {
        drain();  // keeps the connection's framing intact for the answer
        throw;
    }

    // The part is written to a temporary name and moved into place before
    // its row is committed: a crash in between leaves a file without a row,
    // which start-up removes, never a row without its file. The move and the
    // row go together under the lock, so that a completion never sees a
    // part's file and a hash that belong to different uploads of it.
    const std::filesystem::path temp = storage_.temp_path();
    uint64_t received = 0;
    std::string part_hash;
    try {
        tarvik::FileHandle out(temp, tarvik::FileHandle::Mode::Create);
        // Hashed as it streams by: completion then verifies a one-part file
        // from this hash instead of reading the file again.
        tarvik::hash::Md5 md5;
        read_body([&](const char* data, size_t size) {
            // An oversized body is read to its end (and dropped) so that the
            // refusal still reaches the client on an intact connection.
            if (received + size <= target.expected_size) {
                out.write(data, size);
                md5.update(data, size);
            }
            received += size;
            return true;
        });
        if (received != target.expected_size) {
            throw Refusal("分片大小不符: 期望 " + std::to_string(target.expected_size) + " 字节，收到 " +
                          std::to_string(received) + " 字节");
        }
        out.close();
        part_hash = md5.hex_digest();

        std::lock_guard lock(mutex_);
        // Completed or dropped meanwhile: the part has no one to serve.
        if (!store_.session(session_id)) throw Refusal("上传会话不存在: " + session_id);
        Storage::publish(temp, storage_.part_path(target.model_id, target.key, part_number));
        Transaction transaction(store_.db());
        store_.hold_part(target.model_id, target.key, part_number, received, part_hash);
        store_.touch_session(session_id, now_seconds());
        transaction.commit();
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    return {{"partNumber", part_number}, {"size", received}};
}

std::string Service::assemble(int64_t model_id, const SessionFile& file, uint64_t chunk_size,
                              const PartSnapshot& one_part, std::vector<char>& buffer) {
    for (int64_t n = 1; n <= file.part_count; ++n) {
        if (storage_.part_size(model_id, file.key, n) != part_size_of(file.size, chunk_size, file.part_count, n)) {
            return "/" + file.path + " 缺少分片 " + std::to_string(n);
        }
    }
    const auto mismatch = [&](const std::string& digest) {
        return "/" + file.path + " 校验失败 (MD5 " + digest + "，大小 " + std::to_string(file.size) + ")";
    };
    if (file.part_count == 1) {
        // The one part is the whole file: its snapshot becomes the blob,
        // checked by the hash the part arrived with (read once only for a
        // part held from before hashes were kept).
        if (one_part.path.empty()) return "/" + file.path + " 缺少分片 1";
        const std::string digest = one_part.hash.empty() ? tarvik::hash::md5_file(one_part.path, PIECE) : one_part.hash;
        if (digest != file.hash) return mismatch(digest);
        Storage::publish(one_part.path, storage_.blob_path(file.hash));
        return "";
    }
    // Several parts (or none, for an empty file) are joined into a new file,
    // hashed on the way: MD5 cannot be put together from the parts' hashes.
    const std::filesystem::path temp = storage_.temp_path();
    try {
        tarvik::FileHandle out(temp, tarvik::FileHandle::Mode::Create);
        tarvik::hash::Md5 md5;
        for (int64_t n = 1; n <= file.part_count; ++n) {
            tarvik::FileHandle in(storage_.part_path(model_id, file.key, n), tarvik::FileHandle::Mode::Read);
            while (const size_t got = in.read(buffer.data(), buffer.size())) {
                md5.update(buffer.data(), got);
                out.write(buffer.data(), got);
            }
        }
        out.close();
        const std::string digest = md5.hex_digest();
        if (digest != file.hash) {
            remove_quietly(temp);
            return mismatch(digest);
        }
        Storage::publish(temp, storage_.blob_path(file.hash));
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    return "";
}

Json Service::complete_session(const std::string& session_id) {
    Session session;
    // One-part files by file: their part's snapshot, under tmp/ until it
    // becomes the blob; whatever is left there goes on every way out.
    std::vector<PartSnapshot> snapshots;
    struct RemoveLeftovers {
        std::vector<PartSnapshot>& items;
        ~RemoveLeftovers() {
            for (const PartSnapshot& item : items) {
                if (!item.path.empty()) remove_quietly(item.path);
            }
        }
    } remove_leftovers{snapshots};
    {
        std::lock_guard lock(mutex_);
        auto found = store_.session(session_id);
        if (!found) throw Refusal("上传会话不存在: " + session_id);
        session = std::move(*found);
        session.files = store_.session_files(session_id);
        snapshot_one_part_files(session, snapshots);
    }
    // Verification and assembly happen outside the lock; a file of several
    // parts is read once, a file of one part not at all.
    std::vector<std::string> problems;
    std::vector<const SessionFile*> unusable;  // parts that cannot form their file
    std::vector<char> buffer;                   // one for all files: most are small
    for (size_t i = 0; i < session.files.size(); ++i) {
        const SessionFile& file = session.files[i];
        if (storage_.blob_size(file.hash) == file.size) continue;
        if (file.reuse) {
            problems.push_back("/" + file.path + " 的内容已不在服务端，请重新上传");
            continue;
        }
        buffer.resize(std::max(buffer.size(), static_cast<size_t>(std::min<uint64_t>(PIECE, file.size))));
        std::string problem = assemble(session.model_id, file, session.chunk_size, snapshots[i], buffer);
        if (!problem.empty()) {
            problems.push_back(std::move(problem));
            unusable.push_back(&file);
        }
    }
    // One flush for every blob of the session, before any row names them:
    // a committed row never names a blob whose bytes a power cut could lose.
    // Blobs found in place count too: an earlier completion that failed on
    // another file may have left them unsynced.
    const bool uploaded = std::any_of(session.files.begin(), session.files.end(),
                                      [](const SessionFile& file) { return !file.reuse; });
    if (uploaded && problems.empty()) storage_.sync();

    std::lock_guard lock(mutex_);
    if (!problems.empty()) {
        forget_unusable_parts(session, unusable);
        throw Refusal("上传未完成 / upload incomplete: " + join(problems, "; "));
    }
    if (!store_.session(session_id)) throw Refusal("上传会话不存在: " + session_id);
    const auto model = store_.model(session.model_id);
    if (!model) throw Refusal("模型不存在: " + session.model_name);
    for (const SessionFile& file : session.files) {
        if (storage_.blob_size(file.hash) != file.size) throw Refusal("/" + file.path + " 的内容已不在服务端，请重新上传");
    }

    return record_completion(session, *model);
}

// Under the lock: a second name (no copy) for each one-part file's part,
// taken with the row's hash, so a later upload of the part replaces the
// name, not these bytes.
void Service::snapshot_one_part_files(const Session& session, std::vector<PartSnapshot>& snapshots) {
    snapshots.resize(session.files.size());
    for (size_t i = 0; i < session.files.size(); ++i) {
        const SessionFile& file = session.files[i];
        if (file.reuse || file.part_count != 1 || storage_.blob_size(file.hash) == file.size) continue;
        if (storage_.part_size(session.model_id, file.key, 1) != file.size) continue;
        for (const HeldPart& part : store_.held_parts(session.model_id, file.key)) {
            if (part.number != 1 || part.size != file.size) continue;
            snapshots[i] = PartSnapshot{storage_.link_to_temp(storage_.part_path(session.model_id, file.key, 1)),
                                        part.hash};
        }
    }
}

// Under the lock: parts that are missing, or that do not add up to the
// declared content, are forgotten, so that a rerun's plan asks for them
// again.
void Service::forget_unusable_parts(const Session& session, const std::vector<const SessionFile*>& unusable) {
    Transaction transaction(store_.db());
    std::vector<std::pair<int64_t, std::string>> dropped_files;
    for (const SessionFile* file : unusable) {
        bool whole = true;
        for (int64_t n = 1; n <= file->part_count; ++n) {
            if (storage_.part_size(session.model_id, file->key, n) !=
                part_size_of(file->size, session.chunk_size, file->part_count, n)) {
                store_.release_part(session.model_id, file->key, n);
                whole = false;
            }
        }
        if (whole) {
            store_.release_parts(session.model_id, file->key);
            dropped_files.emplace_back(session.model_id, file->key);
        }
    }
    transaction.commit();
    for (const auto& [model_id, key] : dropped_files) storage_.remove_part_dir(model_id, key);
}

// Under the lock, once every blob is in place and synced: the files become
// the draft's in one transaction, and the answer lists them.
Json Service::record_completion(const Session& session, const Model& model) {
    const std::string now = now_text();
    Transaction transaction(store_.db());
    std::vector<std::string> replaced;
    Json listed = Json::array();
    uint64_t total = 0;
    size_t reused = 0;
    for (const SessionFile& file : session.files) {
        store_.add_blob(file.hash, file.size);
        if (auto old = store_.put_draft_file(model.id, file.path, FileRecord{file.hash, file.size, now})) {
            replaced.push_back(std::move(*old));
        }
        if (!file.reuse) store_.release_parts(model.id, file.key);
        listed.push_back({{"path", "/" + file.path}, {"action", file.reuse ? "reused" : "uploaded"}, {"fileSize", file.size}});
        total += file.size;
        reused += file.reuse ? 1 : 0;
    }
    store_.set_model_updated(model.id, now);
    store_.remove_session(session.id);
    const std::vector<std::string> released = release_blobs(replaced);
    transaction.commit();

    for (const SessionFile& file : session.files) {
        if (!file.reuse) storage_.remove_part_dir(model.id, file.key);
    }
    remove_blob_files(released);
    return {{"sessionId", session.id},
            {"modelName", model.name},
            {"status", "completed"},
            {"fileCount", session.files.size()},
            {"uploadedCount", session.files.size() - reused},
            {"reusedCount", reused},
            {"totalSize", total},
            {"files", listed}};
}

}  // namespace svc
