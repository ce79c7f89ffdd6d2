#pragma once
// The HTTP face of the service: routes under the API base path, the envelope,
// the API key check and the request log.

#include <string>

#include <httplib.h>

#include "catalog.hpp"
#include "service.hpp"

namespace svc {

inline constexpr const char* API_BASE = "/znt/api/model/cli";

/// Answers with {"code":0,"message":"success","data":data}.
void reply(httplib::Response& res, const Json& data);
/// Answers with {"code":1,"message":message,"data":null} and `status`.
void refuse(httplib::Response& res, const std::string& message, int status = 200);

void install_routes(httplib::Server& server, Service& service, const std::string& api_key, bool log_each_request);

/// GET .../models/{name}/files/content: the file's bytes, streamed, with
/// single ranges (206, 416 past the end) and the content fault switches.
void serve_content(Service& service, const httplib::Request& req, httplib::Response& res);

}  // namespace svc
