// models list: one table row per model, in the service's order.
#include <span>
#include <string_view>

#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "console/console.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/api/json_values.hpp"

namespace cli {
namespace {

using Json = tarvik::api::Json;

std::string cell_text(const Json& row, const char* name) {
    const Json* value = tarvik::json_values::member(row, name);
    return value != nullptr ? tarvik::json_values::text_of(*value) : "";
}

// Of each model row only the five shown members are kept while parsing.
bool list_member_needed(std::span<const std::string_view> parents, std::string_view key) {
    if (parents.size() != 1 || parents[0] != "[]") return true;
    return key == "modelName" || key == "taskType" || key == "aiFramework" || key == "createdBy" || key == "license";
}

}  // namespace

void list_models(const OptText& search, const OptText& debug) {
    with_client(debug, [&](ZentrelApi& api) {
        console::Table table;
        table.columns = {"模型名称", "任务类型", "AI框架", "创建人", "License"};
        // Rows become cells as they are parsed: a long listing is never held
        // as JSON.
        const Json models = api.list_models(search, {list_member_needed, [&table](Json&& row) {
                                                         table.rows.push_back(
                                                             {cell_text(row, "modelName"), cell_text(row, "taskType"),
                                                              cell_text(row, "aiFramework"),
                                                              cell_text(row, "createdBy"), cell_text(row, "license")});
                                                     }});
        if (!models.is_null() && !models.is_array()) {
            throw tarvik::JsonDecodeError("模型列表格式错误 / the model list is not an array");
        }
        console::console().print_table(std::move(table));
    });
}

}  // namespace cli
