// The JSON readers, each as its command reads an answer: _unwrap with the
// command's AnswerReader, then the members the command goes on to read.
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "cli/detail_view.hpp"
#include "cli/download_listing.hpp"
#include "console/json_print.hpp"
#include "console/table.hpp"
#include "entry_points.hpp"
#include "tarvik/api/json_values.hpp"
#include "tarvik/api/unwrap.hpp"

namespace fuzz {
namespace {

using tarvik::api::Json;
namespace values = tarvik::json_values;

// Wraps the bytes as a successful answer, so that _unwrap is exercised on the body alone: status
// and URL are the same for every input.
tarvik::http::Response answer(std::string_view body) {
    tarvik::http::Response response;
    response.status = 200;
    response.url = "http://127.0.0.1:1/znt/api/model/cli/fuzz";
    response.body = std::string(body);
    return response;
}

// Of each row of a list only the named members are kept (models list,
// download listing).
tarvik::api::MemberFilter keep_in_rows(std::initializer_list<std::string_view> names) {
    // Copied because the filter outlives this call, while the initializer list's array does not.
    // The views themselves must point at lasting text, as the literals passed here do.
    const std::vector<std::string_view> kept(names);
    return [kept](std::span<const std::string_view> parents, std::string_view key) {
        // Only a member directly inside an element of the outermost list is filtered; the envelope
        // around it and anything nested deeper pass whole.
        if (parents.size() != 1 || parents[0] != "[]") return true;
        for (const std::string_view name : kept) {
            if (key == name) return true;
        }
        return false;
    };
}

// A missing member becomes an empty cell, so that a row keeps as many cells as the table has
// columns.
std::string cell_text(const Json& row, const char* name) {
    const Json* value = values::member(row, name);
    return value != nullptr ? values::text_of(*value) : "";
}

// Output sink for the renderers: the text is produced in full, then dropped.
void discard(std::string_view) {}

}  // namespace

void read_envelope(std::string_view body) { (void)tarvik::api::_unwrap(answer(body)); }

void read_models_list(std::string_view body) {
    console::Table table;
    table.columns = {"模型名称", "任务类型", "AI框架", "创建人", "License"};
    const Json models = tarvik::api::_unwrap(
        answer(body), {keep_in_rows({"modelName", "taskType", "aiFramework", "createdBy", "license"}),
                       [&table](Json&& row) {
                           // Same order as the columns above, since cells are matched to headers
                           // by position alone.
                           table.rows.push_back({cell_text(row, "modelName"), cell_text(row, "taskType"),
                                                 cell_text(row, "aiFramework"), cell_text(row, "createdBy"),
                                                 cell_text(row, "license")});
                       }});
    // Null counts as an empty list and still renders the header; an object, string or number ends
    // the read without a table.
    if (!models.is_null() && !models.is_array()) return;
    console::render_table(table, false, 0, discard);
}

void read_detail_view(std::string_view body) {
    cli::detail::DetailReader view;
    // One view serves both steps: its reader takes part in the parsing, and write() then needs
    // that same view beside the returned data.
    const Json data = tarvik::api::_unwrap(answer(body), view.reader());
    console::JsonWriter out(false, discard);
    view.write(out, data);
    out.flush();
}

void read_download_listing(std::string_view body) {
    // As the download reads it: piece by piece, each record kept as it is parsed.
    const std::deque<cli::ListedFile> files = cli::read_listing(body, answer(body).url);
    // The try stands inside the loop so that a bad record costs only itself. Within a record the
    // path is read before the size and the size before the MD5, so a refused path leaves the other
    // two unread.
    for (const cli::ListedFile& file : files) {
        try {
            (void)cli::file_path_of(file);
            (void)cli::file_size_of(file);
            (void)cli::file_md5_of(file);
        } catch (const tarvik::JsonDecodeError&) {
            // one record refused; the others are read all the same
        }
    }
}

void read_upload_plan(std::string_view body) {
    const Json answer_data = tarvik::api::_unwrap(answer(body));
    (void)values::identifier(values::required(answer_data, "sessionId", "the upload session answer"));
    const Json* plan = values::member(answer_data, "files");
    // A plan without a files array ends here, after the session id has been read.
    if (plan == nullptr || !plan->is_array()) return;
    for (const Json& entry : *plan) {
        const std::string where = "an upload plan entry";
        (void)values::required(entry, "action", where);
        (void)values::text_of(values::required(entry, "path", where));
        // partCount and fileId are optional, so they are checked only when present, unlike action
        // and path above.
        if (const Json* count = values::member(entry, "partCount")) (void)values::whole_number(*count);
        if (const Json* id = values::member(entry, "fileId")) (void)values::identifier(*id);
        const Json* parts = values::member(entry, "uploadedParts");
        // An entry with no uploadedParts array has no part numbers to check; the entries after it
        // are still read.
        if (parts == nullptr || !parts->is_array()) continue;
        for (const Json& part : *parts) (void)values::part_number(part);
    }
}

void read_completion(std::string_view body) {
    const Json result = tarvik::api::_unwrap(answer(body));
    // Rendered plain and then coloured, so that one input covers both forms of output.
    for (const bool colour : {false, true}) console::render_json(result, colour, discard);
}

}  // namespace fuzz
