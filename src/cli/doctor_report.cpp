#include "cli/doctor_report.hpp"

#include <utf8proc.h>

#include <vector>

#include <fmt/format.h>

#include "cli/exits.hpp"
#include "console/console.hpp"
#include "console/markup.hpp"
#include "tarvik/config/settings.hpp"
#include "tarvik/http/proxy.hpp"

namespace cli::doctor_report {
namespace {

// The secret cut into code points; a byte that does not start a valid
// sequence is one piece of its own, so nothing is ever split or dropped.
std::vector<std::string_view> code_points(std::string_view text) {
    std::vector<std::string_view> pieces;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t pos = 0;
    while (pos < size) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (length <= 0) length = 1;
        pieces.push_back(text.substr(static_cast<size_t>(pos), static_cast<size_t>(length)));
        pos += length;
    }
    return pieces;
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string status_cell(DoctorStatus status) {
    const std::string_view colour = status == DoctorStatus::Fail   ? "red"
                                    : status == DoctorStatus::Warn ? "yellow"
                                                                   : "green";
    return fmt::format("[{0}]{1}[/{0}]", colour, status_text(status));
}

std::string joined_lines(const std::vector<int>& lines) {
    if (lines.empty()) return "none";
    std::string text;
    for (const int line : lines) {
        if (!text.empty()) text += ',';
        text += std::to_string(line);
    }
    return text;
}

}  // namespace

std::string mask_secret(std::string_view secret) {
    const std::vector<std::string_view> pieces = code_points(secret);
    // Up to 8 characters nothing shows; from 9 on, the first and last 4 show
    // around the hidden middle, so keys can be told apart. Length is kept.
    if (pieces.size() <= 8) return std::string(pieces.size(), '*');
    std::string masked;
    for (size_t i = 0; i < 4; ++i) masked += pieces[i];
    masked.append(pieces.size() - 8, '*');
    for (size_t i = pieces.size() - 4; i < pieces.size(); ++i) masked += pieces[i];
    return masked;
}

DoctorStatus doctor_status(const tarvik::config::ConfigInspection& inspection) {
    if (inspection.error) return DoctorStatus::Fail;
    if (!inspection.invalid_lines.empty() || !inspection.refused_settings.empty()) return DoctorStatus::Warn;
    return DoctorStatus::Ok;
}

std::string_view status_text(DoctorStatus status) {
    switch (status) {
        case DoctorStatus::Fail: return "FAIL";
        case DoctorStatus::Warn: return "WARN";
        case DoctorStatus::Ok: break;
    }
    return "OK";
}

console::Table diagnosis_table(const tarvik::config::ConfigInspection& inspection, const std::string& env_name,
                               const std::string& server) {
    console::Table table;
    table.title = "CLI Doctor / CLI 自检";
    table.columns = {"Item / 项目", "Value / 值"};
    // Values are literal cells: the path, the environment and the masked key
    // come from outside and are never read as markup.
    const std::string key = inspection.apikey_present && inspection.apikey ? mask_secret(*inspection.apikey)
                                                                           : std::string("missing");
    table.rows = {
        {"Status / 状态", console::Cell(status_cell(doctor_status(inspection)), true)},
        {"Config file / 配置文件", console::Cell(inspection.path)},
        {"Exists / 是否存在", yes_no(inspection.exists)},
        {"Readable / 是否可读", yes_no(inspection.readable)},
        {"Environment / 环境", console::Cell(env_name)},
        {"Server / 后端地址", console::Cell(server)},
        {"API Key / API Key", console::Cell(key)},
        {"Invalid lines / 格式异常行", joined_lines(inspection.invalid_lines)},
    };
    return table;
}

void run_doctor(const std::optional<std::string>& debug) {
    // A failed existence test (a directory we may not search) leaves here,
    // before anything is printed.
    const tarvik::config::ConfigInspection inspection = tarvik::config::inspect_server_conf();
    const std::string env_name =
        debug && !debug->empty() ? *debug : std::string(tarvik::settings::DEFAULT_ENV);
    // An unknown name leaves here too: no table for an environment we cannot show.
    const std::string server = tarvik::settings::resolve_server(env_name);

    auto& out = console::console();
    out.print_table(diagnosis_table(inspection, env_name, server));
    // Settings from outside the file, and what they are, below the table so
    // that its rows stay the same for every configuration.
    if (inspection.apikey_source) {
        out.print("API Key 来源 / API key source: " + console::escape_markup(*inspection.apikey_source));
    }
    if (inspection.ca_bundle) out.print("CA 证书 / CA bundle: " + console::escape_markup(*inspection.ca_bundle));
    // The proxy a command's requests to this server would go through, chosen
    // as a command chooses it; shown without its user or password.
    if (const auto proxy = tarvik::http::proxy_for(server)) {
        out.print("代理 / Proxy: " + console::escape_markup(proxy->shown) + " (from the environment variable " +
                  proxy->variable + ")");
    }
    // What a command would refuse, in its own words, before the closing lines.
    for (const std::string& refusal : inspection.refused_settings) {
        out.print("[yellow]" + console::escape_markup(refusal) + "[/yellow]");
    }
    const DoctorStatus status = doctor_status(inspection);
    if (status == DoctorStatus::Fail) {
        out.print("[red]配置不可用 / Config invalid:[/red] " + console::escape_markup(*inspection.error));
        out.print("请创建或修改配置文件 / Fix the config file: " + console::escape_markup(inspection.path));
        out.print("[dim]示例 / Example:[/dim]\napikey=your-api-key");
        throw ExitRequest{1};
    }
    if (!inspection.invalid_lines.empty()) out.print("[yellow]配置可用，但存在格式异常行；这些行已被忽略。[/yellow]");
}

}  // namespace cli::doctor_report
