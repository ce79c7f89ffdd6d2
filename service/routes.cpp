/*
 * Maps HTTP requests to the operations of Service and wraps results and refusals in one JSON
 * envelope. A request first passes the key check, then the route whose pattern fits its path; the
 * route takes ids from the path and options from the query or body, and calls the service. A
 * Refusal thrown on the way is answered by the route itself, while other exceptions reach the
 * server-wide handler, which answers 500. File content and part uploads have handlers of their
 * own, because one answers with raw bytes and the other reads its body as a stream. The service is
 * held by reference throughout, so it must outlive the server's handlers.
 */
#include "routes.hpp"

#include <cstdio>
#include <functional>
#include <mutex>

#include <openssl/crypto.h>

namespace svc {
namespace {

std::string envelope_text(const Json& envelope) {
    // Texts echoed from a request may hold invalid UTF-8; never fail on them.
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An empty body counts as an empty object, so an operation sees absent fields rather than a syntax
// error. Only syntax is judged here; the handlers pass the result on whatever its JSON type.
Json body_json(const httplib::Request& req) {
    try {
        return req.body.empty() ? Json::object() : Json::parse(req.body);
    } catch (const Json::parse_error&) {
        throw Refusal("请求体不是有效的 JSON / the body is not valid JSON");
    }
}

// Keeps an absent parameter apart from an empty one: without modelVersion the result is nullopt,
// with "modelVersion=" it is an empty string.
std::optional<std::string> optional_param(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

// CRYPTO_memcmp takes the same time wherever the texts differ, so the answer's delay does not tell
// how much of a key was right. It reads the same number of bytes from both sides, so the lengths
// must be compared first.
bool key_matches(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Goes by the end of the path because the key check runs before any route is matched. The size
// test must come first: for a path shorter than the suffix's 14 characters the subtraction would
// wrap round and compare() would throw.
bool is_content_request(const httplib::Request& req) {
    static const std::string suffix = "/files/content";
    return req.path.size() >= suffix.size() && req.path.compare(req.path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr const char* KEY_REFUSAL = "API Key 无效或缺失 / invalid or missing API key";

using JsonHandler = std::function<Json(const httplib::Request&)>;

// Runs an operation and answers with its envelope; refusals become code 1.
httplib::Server::Handler json_route(JsonHandler handler) {
    // Only Refusal is caught; anything else passes through to the exception handler set in
    // install_failure_answers.
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            reply(res, handler(req));
        } catch (const Refusal& refusal) {
            refuse(res, refusal.what(), refusal.status);
        }
    };
}

}  // namespace

void reply(httplib::Response& res, const Json& data) {
    res.status = 200;
    res.set_content(envelope_text({{"code", 0}, {"message", "success"}, {"data", data}}), "application/json");
}

void refuse(httplib::Response& res, const std::string& message, int status) {
    res.status = status;
    res.set_content(envelope_text({{"code", 1}, {"message", message}, {"data", nullptr}}), "application/json");
}

namespace {

// Every request but a part upload is refused here without the key; a part
// upload checks it in its handler, which can still read the refused body
// off the connection.
void refuse_requests_without_the_key(httplib::Server& server, const std::string& api_key) {
    // This runs before routing, so without the key an unknown endpoint gets the key refusal too,
    // not the 404 answer, unless the method is PUT. The key is captured by value because the
    // handler outlives this call.
    server.set_pre_routing_handler([api_key](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "PUT" || key_matches(req.get_header_value("apikey"), api_key)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // File content is raw bytes: a refusal there must fail by its status.
        refuse(res, KEY_REFUSAL, is_content_request(req) ? 401 : 200);
        return httplib::Server::HandlerResponse::Handled;
    });
}

// cpp-httplib matches a pattern against the whole path and `[^/]+` stays within one segment, so
// "/models/([^/]+)" cannot take a ".../files" request, whatever the order of registration.
void install_model_routes(httplib::Server& server, const std::string& base, Service& service) {
    server.Get(base + "/models", json_route([&service](const httplib::Request& req) {
                   return service.list_models(req.get_param_value("modelName"));
               }));
    server.Get(base + "/models/([^/]+)/files/content", [&service](const httplib::Request& req, httplib::Response& res) {
        try {
            serve_content(service, req, res);
        } catch (const Refusal& refusal) {
            // A successful answer here is the file itself, so a refusal sent with status 200 would
            // be saved as the file's content. Such a refusal goes out as 404; other statuses are
            // kept.
            refuse(res, refusal.what(), refusal.status == 200 ? 404 : refusal.status);
        }
    });
    server.Get(base + "/models/([^/]+)/files", json_route([&service](const httplib::Request& req) {
                   // A missing version stays nullopt, while a missing path simply becomes an empty
                   // string.
                   return service.list_files(req.matches[1], optional_param(req, "modelVersion"),
                                             req.get_param_value("path"));
               }));
    server.Get(base + "/models/([^/]+)", json_route([&service](const httplib::Request& req) {
                   return service.model_detail(req.matches[1], optional_param(req, "modelVersion"));
               }));
    server.Delete(base + "/models/([^/]+)/files", json_route([&service](const httplib::Request& req) {
                      return service.delete_path(req.matches[1], req.get_param_value("path"),
                                                 optional_param(req, "modelVersion"));
                  }));
    server.Delete(base + "/models/([^/]+)", json_route([&service](const httplib::Request& req) {
                      return service.delete_model(req.matches[1]);
                  }));
}

// A part's body is read as it arrives; without the key it is read and
// dropped, so that the refusal reaches a client still sending.
httplib::Server::HandlerWithContentReader part_upload_route(Service& service, const std::string& api_key) {
    return [&service, api_key](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
        // Adapts cpp-httplib's reader to the BodyReader that the service takes. Both lambdas
        // capture by reference, so read_body may only be used during this request. A sink that
        // returns false stops the reading.
        const BodyReader read_body = [&reader](const std::function<bool(const char*, size_t)>& sink) {
            return reader([&sink](const char* data, size_t size) { return sink(data, size); });
        };
        if (!key_matches(req.get_header_value("apikey"), api_key)) {
            read_body([](const char*, size_t) { return true; });
            refuse(res, KEY_REFUSAL);
            return;
        }
        try {
            reply(res, service.put_part(req.matches[1], req.matches[2], req.matches[3], read_body));
        } catch (const Refusal& refusal) {
            refuse(res, refusal.what(), refusal.status);
        }
    };
}

void install_upload_routes(httplib::Server& server, const std::string& base, Service& service,
                           const std::string& api_key) {
    server.Post(base + "/upload-sessions", json_route([&service](const httplib::Request& req) {
                    return service.create_session(body_json(req));
                }));
    server.Get(base + "/upload-sessions/([^/]+)", json_route([&service](const httplib::Request& req) {
                   return service.get_session(req.matches[1]);
               }));
    // The handler's type selects the overload that leaves the body unread, so a part is not
    // gathered in req.body first.
    server.Put(base + "/upload-sessions/([^/]+)/files/([^/]+)/parts/([^/]+)", part_upload_route(service, api_key));
    server.Post(base + "/upload-sessions/([^/]+)/complete", json_route([&service](const httplib::Request& req) {
                    return service.complete_session(req.matches[1]);
                }));
}

// Administration, which the command-line client does not use.
void install_admin_routes(httplib::Server& server, const std::string& base, Service& service) {
    // These routes have no key of their own: as POST requests they pass the same check as the
    // rest.
    server.Post(base + "/admin/models", json_route([&service](const httplib::Request& req) {
                    return service.create_model(body_json(req));
                }));
    server.Post(base + "/admin/models/([^/]+)/versions", json_route([&service](const httplib::Request& req) {
                    return service.publish_version(req.matches[1], body_json(req));
                }));
}

// An unknown endpoint and an unexpected exception still answer with an
// envelope.
void install_failure_answers(httplib::Server& server) {
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // The server also calls this handler for error answers that a route has already filled in,
        // such as a refusal with status 404. The body test leaves those as they are, and only a
        // bare 404 gets the envelope.
        if (!res.body.empty() || res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        refuse(res, "接口不存在 / no such endpoint", 404);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            // Rethrowing is the way to reach the exception's type and text; one not derived from
            // std::exception keeps "unknown error".
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "tarvik-local-service: internal error: %s\n", what.c_str());
        refuse(res, "服务内部错误 / internal error: " + what, 500);
    });
}

void log_requests(httplib::Server& server) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // Worker threads log at the same time, and the one shared mutex keeps each line and its
        // flush together.
        static std::mutex log_mutex;
        std::lock_guard lock(log_mutex);
        std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        std::fflush(stdout);
    });
}

}  // namespace

void install_routes(httplib::Server& server, Service& service, const std::string& api_key, bool log_each_request) {
    const std::string base = API_BASE;
    refuse_requests_without_the_key(server, api_key);
    install_model_routes(server, base, service);
    install_upload_routes(server, base, service, api_key);
    install_admin_routes(server, base, service);
    install_failure_answers(server);
    if (log_each_request) log_requests(server);
}

}  // namespace svc
