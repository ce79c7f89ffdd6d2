// models delete-path and models delete: no confirmation; the success line
// only after the service has accepted the request.
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "console/console.hpp"

namespace cli {

void delete_path(const std::string& model_name, const std::string& path, const OptText& debug) {
    with_client(debug, [&](ZentrelApi& api) {
        // The path goes out as typed: "weights/" keeps its slash.
        api.delete_path(model_name, path);
        console::console().print("删除完成");
    });
}

void delete_model(const std::string& model_name, const OptText& debug) {
    with_client(debug, [&](ZentrelApi& api) {
        api.delete_model(model_name);
        console::console().print("模型删除完成");
    });
}

}  // namespace cli
