// models detail: the model's answer, rewritten for reading, printed as JSON.
#include "cli/detail_view.hpp"
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "console/console.hpp"

namespace cli {

void detail_model(const std::string& model_name, const OptText& version, const OptText& debug) {
    with_client(debug, [&](ZentrelApi& api) {
        // The whole rewrite happens before anything is printed: the output is
        // the complete document or nothing.
        const detail::Json view =
            detail::format_detail_response(api.model_detail(model_name, version));
        console::console().print_json(view);
    });
}

}  // namespace cli
