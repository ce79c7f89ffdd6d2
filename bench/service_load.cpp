// service_load: drives a running tarvik-local-service with rounds of small
// uploads and downloads and reports the service's resident memory as it goes,
// so that growth under sustained load shows up as numbers.
//
// One round, over one connection (as the client keeps it alive):
//   upload   one upload session for all files; every part is sent unless
//            the service already holds the content; then completion
//   reupload the same files again, all reused (no parts sent)
//   download the file list, then every file's content
// With --change, every round alternates each file's content between two
// variants, so every upload round stores (and the next one replaces) data
// while the catalogue keeps its size. Without it, only the first round sends
// content and the rest are reuses.
//
// Usage: service_load --port P --api-key KEY --model NAME --pid SERVICE_PID
//                     [--files 400] [--size 2048] [--requests 100000]
//                     [--warmup-requests 10000] [--change] [--report-every 10000]
//                     [--max-growth-mib X]
// Prints one line per report and a summary; with --max-growth-mib, exits 1
// when the peak RSS grew by more than X MiB between the end of the warm-up
// and the end of the run.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
constexpr const char* BASE = "/znt/api/model/cli";
// Announced when a session is created. upload() sends each file whole as part 1, so a file is a
// single chunk only while --size stays at or below this 1 MiB.
constexpr uint64_t CHUNK_SIZE = 1048576;

// Zero or empty in port, api_key, model and pid stands for "not given", which parse() rejects. A
// negative max_growth_mib turns the growth check off, while 0 is a real limit that allows no
// growth.
struct Settings {
    int port = 0;
    std::string api_key;
    std::string model;
    long pid = 0;
    int files = 400;
    size_t size = 2048;
    uint64_t requests = 100000;
    uint64_t warmup_requests = 10000;
    uint64_t report_every = 10000;
    bool change = false;
    double max_growth_mib = -1;
};

struct Memory {
    double rss_mib = 0;
    double hwm_mib = 0;
};

// Picks the current (VmRSS) and peak (VmHWM) resident size out of the kernel's status text. Both
// labels are six characters long, hence substr(6); stod skips the blanks and stops before the
// unit. The kernel counts in kB, so "VmRSS:  2048 kB" becomes 2.0 MiB. An absent line leaves its
// field at 0; if the process has gone, the open fails and this throws.
Memory memory_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/status");
    Memory memory;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) memory.rss_mib = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) memory.hwm_mib = std::stod(line.substr(6)) / 1024.0;
    }
    return memory;
}

// Works byte by byte and encodes '/' as well, so "load/dir0" becomes "load%2Fdir0".
std::string percent_encoded(const std::string& text) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // char may be signed; without the cast, a byte from 0x80 up could turn into a negative
        // index into DIGITS.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '_' || byte == '.' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += DIGITS[byte >> 4];
            out += DIGITS[byte & 0xfU];
        }
    }
    return out;
}

std::string md5_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 failed");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += DIGITS[digest[i] >> 4];
        out += DIGITS[digest[i] & 0xfU];
    }
    return out;
}

// One test file in both variants: hash[v] is the digest of content[v]. The path has no leading
// slash; upload() adds one.
struct File {
    std::string path;
    std::string content[2];
    std::string hash[2];
};

// Fills both variants from one xorshift generator that runs on from file to file. The seed is
// fixed, so equal --files and --size give the same bytes in every run, and a service that kept an
// earlier run's data may answer even the first round with reuses. File 23 becomes
// load/dir3/file23.bin.
std::vector<File> make_files(const Settings& settings) {
    std::vector<File> files(static_cast<size_t>(settings.files));
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < files.size(); ++i) {
        files[i].path = "load/dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
        for (int variant = 0; variant < 2; ++variant) {
            std::string& content = files[i].content[variant];
            content.resize(settings.size);
            for (char& c : content) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                c = static_cast<char>(state & 0xffU);
            }
            files[i].hash[variant] = md5_hex(content);
        }
    }
    return files;
}

class Load {
public:
    explicit Load(const Settings& settings) : settings_(settings), client_("127.0.0.1", settings.port) {
        client_.set_keep_alive(true);
        // Headers and body go out in separate writes; without this, each
        // upload would wait for the service's delayed ACK.
        client_.set_tcp_nodelay(true);
        client_.set_read_timeout(60, 0);
        client_.set_default_headers({{"apikey", settings.api_key}});
    }

    // Failed requests count too. With 400 files a round costs 805 requests when all content is
    // sent (402 + 2 + 401) and 405 when all of it is reused.
    uint64_t requests() const { return requests_; }

    // The second upload must repeat the variant just completed, or it would send parts instead of
    // exercising reuse; download() then expects that same variant back.
    void round(int variant) {
        upload(variant);
        upload(variant);
        download(variant);
    }

private:
    // Counts the request, then checks three layers in turn: transport, HTTP status and the
    // envelope's own code. An envelope without a code reads as -1 and so counts as a failure.
    Json data_of(const httplib::Result& result, const char* what) {
        ++requests_;
        if (!result) throw std::runtime_error(std::string(what) + ": " + httplib::to_string(result.error()));
        if (result->status != 200) throw std::runtime_error(std::string(what) + ": HTTP " + std::to_string(result->status));
        const Json envelope = Json::parse(result->body);
        if (envelope.value("code", -1) != 0) throw std::runtime_error(std::string(what) + ": " + result->body);
        return envelope["data"];
    }

    void upload(int variant) {
        Json files = Json::array();
        for (const File& file : files_) {
            files.push_back({{"path", "/" + file.path}, {"size", file.content[variant].size()},
                             {"contentHash", file.hash[variant]}});
        }
        const Json request = {{"modelName", settings_.model}, {"chunkSize", CHUNK_SIZE}, {"files", files}};
        const Json plan = data_of(client_.Post(std::string(BASE) + "/upload-sessions", request.dump(), "application/json"),
                                  "create session");
        const std::string session = plan.at("sessionId").get<std::string>();
        for (size_t i = 0; i < files_.size(); ++i) {
            // The plan is matched to files_ by position, so this relies on the service answering
            // in the order of the request; a shorter list makes at() throw.
            const Json& entry = plan.at("files").at(i);
            if (entry.at("action") != "upload") continue;
            const std::string& content = files_[i].content[variant];
            data_of(client_.Put(std::string(BASE) + "/upload-sessions/" + session + "/files/" +
                                    entry.at("fileId").get<std::string>() + "/parts/1",
                                content, "application/octet-stream"),
                    "part");
        }
        data_of(client_.Post(std::string(BASE) + "/upload-sessions/" + session + "/complete", "", "application/json"),
                "complete");
    }

    // The list must have exactly files_.size() entries, so the model may hold nothing else under
    // load. Comparing the bodies also catches a file that still has the other variant's content.
    void download(int variant) {
        const std::string model = percent_encoded(settings_.model);
        const Json listed = data_of(client_.Get(std::string(BASE) + "/models/" + model + "/files?path=load"), "list");
        if (listed.size() != files_.size()) throw std::runtime_error("list: " + std::to_string(listed.size()) + " files");
        for (const File& file : files_) {
            // The reply is compared as the raw file, not parsed as an envelope, so it bypasses
            // data_of() and the request is counted here by hand.
            const auto result = client_.Get(std::string(BASE) + "/models/" + model +
                                            "/files/content?path=" + percent_encoded(file.path));
            ++requests_;
            if (!result || result->status != 200) throw std::runtime_error("content of " + file.path);
            if (result->body != file.content[variant]) throw std::runtime_error("wrong content of " + file.path);
        }
    }

    // The Settings object must outlive this one, as it does in main(). Members are initialised in
    // declaration order and files_ is built from this reference, so it has to stay declared first.
    const Settings& settings_;
    const std::vector<File> files_ = make_files(settings_);
    httplib::Client client_;
    uint64_t requests_ = 0;
};

// Throws on an unknown option, a missing value or text that does not start with a number where one
// is needed; main() turns that into exit code 2. When an option is repeated, the last one wins.
Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Moves the loop's own i past the value, so that it is not read as an option next. A
        // branch that takes a value must call this exactly once.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(name + " needs a value");
            return argv[++i];
        };
        if (name == "--port") settings.port = std::stoi(value());
        else if (name == "--api-key") settings.api_key = value();
        else if (name == "--model") settings.model = value();
        else if (name == "--pid") settings.pid = std::stol(value());
        else if (name == "--files") settings.files = std::stoi(value());
        else if (name == "--size") settings.size = std::stoul(value());
        else if (name == "--requests") settings.requests = std::stoull(value());
        else if (name == "--warmup-requests") settings.warmup_requests = std::stoull(value());
        else if (name == "--report-every") settings.report_every = std::stoull(value());
        else if (name == "--max-growth-mib") settings.max_growth_mib = std::stod(value());
        else if (name == "--change") settings.change = true;
        else throw std::runtime_error("unknown option " + name);
    }
    if (settings.port == 0 || settings.api_key.empty() || settings.model.empty() || settings.pid == 0 ||
        settings.files < 1) {
        throw std::runtime_error("--port, --api-key, --model and --pid are required");
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings settings = parse(argc, argv);
        Load load(settings);
        const Memory start = memory_of(settings.pid);
        std::printf("requests  rss_mib  peak_rss_mib\n%8d  %7.1f  %12.1f\n", 0, start.rss_mib, start.hwm_mib);
        std::fflush(stdout);
        Memory warm{};
        bool warmed = settings.warmup_requests == 0;
        if (warmed) warm = start;
        uint64_t next_report = settings.report_every;
        // The limit is tested only between rounds, so the run overshoots: with 400 files, no
        // --change and a service that holds none of the content at first, the default 100000 ends
        // at 805 + 245 * 405 = 100030 requests.
        for (int round = 0; load.requests() < settings.requests; ++round) {
            load.round(settings.change ? round % 2 : 0);
            if (!warmed && load.requests() >= settings.warmup_requests) {
                warmed = true;
                warm = memory_of(settings.pid);
                std::printf("%8llu  %7.1f  %12.1f  (end of warm-up)\n",
                            static_cast<unsigned long long>(load.requests()), warm.rss_mib, warm.hwm_mib);
                std::fflush(stdout);
            }
            // A round may pass several report marks, which then share one line. With
            // --report-every 100, a first round of 805 requests prints once and moves the next
            // mark to 900.
            if (load.requests() >= next_report) {
                const Memory now = memory_of(settings.pid);
                std::printf("%8llu  %7.1f  %12.1f\n", static_cast<unsigned long long>(load.requests()), now.rss_mib,
                            now.hwm_mib);
                std::fflush(stdout);
                while (next_report <= load.requests()) next_report += settings.report_every;
            }
        }
        const Memory end = memory_of(settings.pid);
        // VmHWM does not drop when memory is freed, so the difference also shows a spike between
        // two reports that the current RSS would miss.
        const double growth = end.hwm_mib - warm.hwm_mib;
        std::printf("summary: %llu requests; peak RSS %.1f MiB after warm-up, %.1f MiB at the end: %+.1f MiB; "
                    "RSS at the end %.1f MiB\n",
                    static_cast<unsigned long long>(load.requests()), warm.hwm_mib, end.hwm_mib, growth, end.rss_mib);
        if (settings.max_growth_mib >= 0 && growth > settings.max_growth_mib) {
            std::printf("NOT met: grew by more than %.1f MiB\n", settings.max_growth_mib);
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "service_load: %s\n", error.what());
        return 2;
    }
}
