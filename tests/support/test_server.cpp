/*
 * Wraps an HTTP library server that answers from registered routes and keeps a record of what it
 * was asked. The constructor binds, starts the listening thread and returns once the server is
 * running, and the destructor stops and joins it. Handlers set with on() are wrapped so that
 * record() runs first, and mutex_ guards the recorded list between the server's threads and the
 * test. PortLock keeps tests that need the same fixed port from running at the same time.
 */
#include "support/test_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {

std::string RecordedRequest::raw_query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// A header sent twice gives two values here, and an absent one gives an empty list.
std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            values.push_back(value);
        }
    }
    return values;
}

// Waits until the port's lock is free, whether another process or another PortLock in this one
// holds it. O_CLOEXEC matters: a program started by the test would otherwise inherit the
// descriptor and could keep the lock after this object is gone.
PortLock::PortLock(int port) {
    const std::string path = "/tmp/tarvik-test-port-" + std::to_string(port) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
}

PortLock::~PortLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

TestServer::TestServer(int port) {
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
    // Requests are recorded before they are answered, so a test that waits
    // for the client to finish sees every one of them.
    server_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        // A request that matches no route never reaches the wrapper made by on(), so it is
        // recorded here.
        if (res.status == 404) record(req);
    });
    if (port == 0) {
        port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
        // A port just released by another test may linger briefly; one that
        // stays taken belongs to someone else, and the test must not talk to it.
        bool bound = false;
        // Up to 100 tries, 50 ms apart, so about 5 seconds before giving up.
        for (int attempt = 0; attempt < 100 && !(bound = server_.bind_to_port("127.0.0.1", port)); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!bound) throw std::runtime_error("test server cannot bind 127.0.0.1:" + std::to_string(port));
        port_ = port;
    }
    if (port_ <= 0 || !server_.is_valid()) throw std::runtime_error("test server cannot bind");
    // The socket is already bound, so port_ is final before the thread starts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
    // listen_after_bind() returns only once the server is stopped, so the join has to come second.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestServer::on(const std::string& method, const std::string& pattern, Handler user_handler) {
    // The handler is captured by value because the route outlives this call.
    auto handler = [this, user_handler](const httplib::Request& req, httplib::Response& res) {
        record(req);
        user_handler(req, res);
    };
    if (method == "GET") {
        server_.Get(pattern, handler);
    } else if (method == "POST") {
        server_.Post(pattern, handler);
    } else if (method == "PUT") {
        server_.Put(pattern, handler);
    } else if (method == "DELETE") {
        server_.Delete(pattern, handler);
    } else {
        // Method names must match exactly, so "get" ends up here as well.
        throw std::invalid_argument("unsupported method " + method);
    }
}

void TestServer::on_json(const std::string& method, const std::string& pattern, const std::string& body,
                         int status) {
    on(method, pattern, [body, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    });
}

void TestServer::record(const httplib::Request& req) {
    RecordedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    for (const auto& [key, value] : req.headers) entry.headers.emplace_back(key, value);
    entry.body = req.body;
    entry.remote_port = req.remote_port;
    // The entry is built before the lock is taken, which keeps the lock short when requests arrive
    // on several threads.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(entry));
}

// Returns a copy, so a test can go through it while more requests are being recorded.
std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TestServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

}  // namespace testing_support
