// service_session_cost: the cost of one upload session's creation and
// completion on a running tarvik-local-service, first on an empty service,
// then after it has taken many completed sessions, so that a cost that grows
// with what is stored shows up as a ratio.
//
//   probe  a model of its own; one session of --files new small files:
//          creation timed, every part sent (untimed), completion timed; the
//          model is deleted again (untimed), so probes leave nothing behind
//   fill   --fill-sessions completed sessions of --files new small files each
//          into one model, which stays
//
// Runs --probes probes, the fill, and --probes probes again; prints each
// probe and the medians of creation + completion before and after, and
// exits 1 when after / before exceeds --max-ratio (when given). The ratio is
// taken on the service's CPU time for the two requests (all its threads,
// from /proc/PID/task/*/schedstat), which other work on a shared machine
// disturbs far less than the wall-clock time, also printed.
//
// Usage: service_session_cost --port P --api-key KEY --pid SERVICE_PID
//            [--files 1000] [--fill-sessions 200] [--probes 5] [--size 64]
//            [--max-ratio 1.2]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tarvik/shared/hash.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* BASE = "/znt/api/model/cli";

struct Settings {
    int port = 0;
    std::string api_key;
    long pid = 0;
    int files = 1000;
    int fill_sessions = 200;
    int probes = 5;
    size_t size = 64;
    double max_ratio = -1;
};

struct Timing {
    double create_ms = 0;
    double complete_ms = 0;
    double cpu_ms = 0;  // the service's, for both requests
    double total() const { return create_ms + complete_ms; }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of every thread of the process so far, in ms.
double cpu_ms(long pid) {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += static_cast<double>(ns) / 1e6;
    }
    return total;
}

class Driver {
public:
    explicit Driver(const Settings& settings) : settings_(settings), client_("127.0.0.1", settings.port) {
        client_.set_keep_alive(true);
        client_.set_tcp_nodelay(true);  // headers and body go out in separate writes
        client_.set_read_timeout(600, 0);
        client_.set_default_headers({{"apikey", settings.api_key}});
    }

    void create_model(const std::string& name) {
        data_of(client_.Post(std::string(BASE) + "/admin/models", Json({{"modelName", name}}).dump(), "application/json"),
                "create model");
    }

    void delete_model(const std::string& name) {
        data_of(client_.Delete(std::string(BASE) + "/models/" + name), "delete model");
    }

    /// One session of new files under `prefix`; returns its timing.
    Timing session(const std::string& model, const std::string& prefix) {
        std::vector<std::string> contents(static_cast<size_t>(settings_.files));
        Json files = Json::array();
        for (size_t i = 0; i < contents.size(); ++i) {
            contents[i] = content(++counter_);
            files.push_back({{"path", fmt::format("{}/dir{}/file{}.bin", prefix, i % 32, i)},
                             {"size", contents[i].size()},
                             {"contentHash", tarvik::hash::md5_hex(contents[i])}});
        }
        const std::string request =
            Json({{"modelName", model}, {"chunkSize", 1048576}, {"files", files}}).dump();
        Timing timing;
        double cpu_start = cpu_ms(settings_.pid);
        auto start = Clock::now();
        const Json plan = data_of(client_.Post(std::string(BASE) + "/upload-sessions", request, "application/json"),
                                  "create session");
        timing.create_ms = ms_since(start);
        timing.cpu_ms = cpu_ms(settings_.pid) - cpu_start;
        const std::string id = plan.at("sessionId").get<std::string>();
        for (size_t i = 0; i < contents.size(); ++i) {
            const Json& entry = plan.at("files").at(i);
            if (entry.at("action") != "upload") continue;
            data_of(client_.Put(std::string(BASE) + "/upload-sessions/" + id + "/files/" +
                                    entry.at("fileId").get<std::string>() + "/parts/1",
                                contents[i], "application/octet-stream"),
                    "part");
        }
        cpu_start = cpu_ms(settings_.pid);
        start = Clock::now();
        data_of(client_.Post(std::string(BASE) + "/upload-sessions/" + id + "/complete", "{}", "application/json"),
                "complete");
        timing.complete_ms = ms_since(start);
        timing.cpu_ms += cpu_ms(settings_.pid) - cpu_start;
        return timing;
    }

private:
    static Json data_of(const httplib::Result& result, const char* what) {
        if (!result) throw std::runtime_error(std::string(what) + ": " + httplib::to_string(result.error()));
        if (result->status != 200) throw std::runtime_error(std::string(what) + ": HTTP " + std::to_string(result->status));
        const Json envelope = Json::parse(result->body);
        if (envelope.value("code", -1) != 0) throw std::runtime_error(std::string(what) + ": " + result->body);
        return envelope["data"];
    }

    // Distinct content for every file ever sent.
    std::string content(uint64_t n) const {
        std::string out(settings_.size, '\0');
        uint64_t state = n * 0x9e3779b97f4a7c15ULL + 1;
        for (char& c : out) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state & 0xffU);
        }
        return out;
    }

    const Settings& settings_;
    httplib::Client client_;
    uint64_t counter_ = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Medians {
    double wall_ms = 0;
    double cpu_ms = 0;
};

Medians probe(Driver& driver, const Settings& settings, const char* phase, int& next_model) {
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int i = 0; i < settings.probes; ++i) {
        const std::string model = fmt::format("probe-{}", next_model++);
        driver.create_model(model);
        const Timing timing = driver.session(model, "probe");
        driver.delete_model(model);
        std::printf("%-6s probe %d: create %7.1f ms  complete %7.1f ms  sum %7.1f ms  service CPU %7.1f ms\n", phase,
                    i + 1, timing.create_ms, timing.complete_ms, timing.total(), timing.cpu_ms);
        std::fflush(stdout);
        walls.push_back(timing.total());
        cpus.push_back(timing.cpu_ms);
    }
    return Medians{median(walls), median(cpus)};
}

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(name + " needs a value");
            return argv[++i];
        };
        if (name == "--port") settings.port = std::stoi(value());
        else if (name == "--api-key") settings.api_key = value();
        else if (name == "--pid") settings.pid = std::stol(value());
        else if (name == "--files") settings.files = std::stoi(value());
        else if (name == "--fill-sessions") settings.fill_sessions = std::stoi(value());
        else if (name == "--probes") settings.probes = std::stoi(value());
        else if (name == "--size") settings.size = std::stoul(value());
        else if (name == "--max-ratio") settings.max_ratio = std::stod(value());
        else throw std::runtime_error("unknown option " + name);
    }
    if (settings.port == 0 || settings.api_key.empty() || settings.pid == 0 || settings.files < 1 ||
        settings.probes < 1) {
        throw std::runtime_error("--port, --api-key and --pid are required");
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings settings = parse(argc, argv);
        Driver driver(settings);
        int next_model = 1;
        const Medians before = probe(driver, settings, "empty", next_model);

        driver.create_model("fill");
        const auto fill_start = Clock::now();
        double last = 0;
        for (int i = 0; i < settings.fill_sessions; ++i) {
            last = driver.session("fill", fmt::format("s{}", i)).total();
            if ((i + 1) % 20 == 0 || i + 1 == settings.fill_sessions) {
                std::printf("fill: %d sessions of %d files, %.0f s; create + complete of the last %.1f ms\n", i + 1,
                            settings.files, ms_since(fill_start) / 1000, last);
                std::fflush(stdout);
            }
        }

        const Medians after = probe(driver, settings, "filled", next_model);
        const double ratio = after.cpu_ms / before.cpu_ms;
        std::printf("summary: create + complete of a %d-file session, medians of %d: service CPU %.1f ms on an empty "
                    "service, %.1f ms after %d sessions: %.2fx (wall clock %.1f ms and %.1f ms: %.2fx)\n",
                    settings.files, settings.probes, before.cpu_ms, after.cpu_ms, settings.fill_sessions, ratio,
                    before.wall_ms, after.wall_ms, after.wall_ms / before.wall_ms);
        if (settings.max_ratio > 0 && ratio > settings.max_ratio) {
            std::printf("NOT met: more than %.2fx\n", settings.max_ratio);
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "service_session_cost: %s\n", error.what());
        return 2;
    }
}
