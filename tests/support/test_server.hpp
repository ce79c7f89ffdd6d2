#pragma once
// A local HTTP server for tests (cpp-httplib on 127.0.0.1) that records every
// request and answers with handlers the test installs.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "support/test_constants.hpp"

namespace testing_support {

struct RecordedRequest {
    std::string method;
    std::string path;    // decoded path
    std::string target;  // raw request target: path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = -1;

    /// The raw query string ("" when there is none).
    std::string raw_query() const;
    /// Every value of a header, by case-insensitive name.
    std::vector<std::string> header_values(const std::string& name) const;
};

/// Process-wide lock on a port shared with other test processes (the binary's
/// local environment is fixed at 127.0.0.1:LOCAL_PORT).
class PortLock {
public:
    explicit PortLock(int port);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_ = -1;
};

class TestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    /// port 0 picks a free port.
    explicit TestServer(int port = 0);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;

    /// Installs a handler for a method and an exact (decoded) path regex.
    void on(const std::string& method, const std::string& pattern, Handler handler);
    /// Answers with a JSON envelope {"code":0,"message":"ok","data":data}.
    void on_json(const std::string& method, const std::string& pattern, const std::string& body,
                 int status = 200);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    httplib::Server& raw() { return server_; }

private:
    void record(const httplib::Request& req);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace testing_support
