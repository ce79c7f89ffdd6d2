// Peak memory of download_file: a 2 GiB body must not raise the process's
// peak RSS above that of a 2 MiB body by more than a few MiB, because the
// body moves through one 1 MiB piece at a time. Counters: peak_rss_growth_MiB
// (the figure that matters) and the peak after each size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "tarvik/api/api.hpp"

namespace {

namespace fs = std::filesystem;

// A one-route HTTP server that streams `size` bytes from a fixed 64 KiB
// block per connection, so it adds nothing to the peak itself.
class StreamingServer {
public:
    StreamingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    void set_size(int64_t size) { size_ = size; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        std::string block(65536, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
            }
            const int64_t size = size_;
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(size) + "\r\nConnection: close\r\n\r\n";
            bool ok = ::write(connection, head.data(), head.size()) == static_cast<ssize_t>(head.size());
            for (int64_t left = size; ok && left > 0;) {
                const size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size()));
                const ssize_t put = ::write(connection, block.data(), n);
                ok = put > 0;
                left -= put;
            }
            ::close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int64_t> size_{0};
    std::thread thread_;
};

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void download(StreamingServer& server, tarvik::api::ZentrelApi& api, int64_t size) {
    server.set_size(size);
    const fs::path target = fs::temp_directory_path() / ("tarvik-download-rss-" + std::to_string(::getpid()));
    api.download_file("bench", "/file.bin", target, std::nullopt, size);
    if (static_cast<int64_t>(fs::file_size(target)) != size) throw std::runtime_error("short download");
    fs::remove(target);
}

void BM_DownloadPeakRss(benchmark::State& state) {
    StreamingServer server;
    tarvik::api::ZentrelApi api(server.base_url(), "bench-key");
    for (auto _ : state) {
        download(server, api, int64_t(2) << 20);
        const double small = peak_rss_mib();
        download(server, api, int64_t(2) << 30);
        const double large = peak_rss_mib();
        state.counters["peak_rss_after_2MiB_MiB"] = small;
        state.counters["peak_rss_after_2GiB_MiB"] = large;
        state.counters["peak_rss_growth_MiB"] = large - small;
        state.SetBytesProcessed((int64_t(2) << 30) + (int64_t(2) << 20));
    }
}
BENCHMARK(BM_DownloadPeakRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
