// models detail: the model's answer, rewritten for reading, printed as JSON.
#include "cli/detail_view.hpp"
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "console/console.hpp"

namespace cli {

void detail_model(const std::string& model_name, const OptText& version, const OptText& debug) {
    with_client(debug, [&](ZentrelApi& api) {
        // The answer is read whole, its file lists into their trees, before
        // anything is printed: the output is the complete document or nothing.
        detail::DetailReader view;
        const detail::Json data = api.model_detail(model_name, version, view.reader());
        console::console().write_json([&](console::JsonWriter& out) { view.write(out, data); });
    });
}

}  // namespace cli
