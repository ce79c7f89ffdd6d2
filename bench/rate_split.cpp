// The other way to cap a run's bandwidth, for bench/rate_cap to compare with
// max_rate's shared token bucket: libcurl's own per-transfer limit
// (CURLOPT_MAX_RECV_SPEED_LARGE, what curl --limit-rate sets), with the
// cap divided among the transfers running and divided again whenever one
// starts or ends.
//
// Usage: rate_split CAP JOBS APIKEY < urls   (one URL a line; bodies are
// counted and dropped). Prints "BYTES SECONDS".
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

size_t count_body(char*, size_t size, size_t count, void* user) {
    *static_cast<curl_off_t*>(user) += static_cast<curl_off_t>(size * count);
    return size * count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rate_split CAP JOBS APIKEY < urls\n");
        return 2;
    }
    const curl_off_t cap = std::strtoll(argv[1], nullptr, 10);
    const size_t jobs = std::strtoul(argv[2], nullptr, 10);
    const std::string header = std::string("apikey: ") + argv[3];
    std::vector<std::string> urls;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) urls.push_back(line);
    }
    curl_global_init(CURL_GLOBAL_ALL);
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    curl_off_t bytes = 0;
    std::vector<CURL*> running;
    size_t next = 0;
    const auto redivide = [&] {
        for (CURL* easy : running) {
            curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, cap / static_cast<curl_off_t>(running.size()));
        }
    };
    const auto start = std::chrono::steady_clock::now();
    while (next < urls.size() || !running.empty()) {
        bool changed = false;
        while (next < urls.size() && running.size() < jobs) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, urls[next++].c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_body);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
            curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
            curl_multi_add_handle(multi, easy);
            running.push_back(easy);
            changed = true;
        }
        if (changed) redivide();
        int still = 0;
        curl_multi_perform(multi, &still);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            if (message->data.result != CURLE_OK) {
                std::fprintf(stderr, "rate_split: %s\n", curl_easy_strerror(message->data.result));
                return 1;
            }
            CURL* easy = message->easy_handle;
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            std::erase(running, easy);
            changed = true;
        }
        if (changed && !running.empty()) redivide();
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld %.6f\n", static_cast<long long>(bytes), seconds);
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    curl_global_cleanup();
    return 0;
}
