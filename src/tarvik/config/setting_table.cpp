#include "tarvik/config/setting_table.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"

namespace tarvik::config {
namespace {

// The value as the user wrote it, quoted, with anything unprintable shown
// as an escape so that it cannot disturb the terminal.
std::string shown_value(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::optional<int> ValueRule::whole_number(std::string_view value) const {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Nine digits at most, so the number fits before the bounds are checked;
    // anything longer is out of range for every bounded rule of the table,
    // and as good as no limit for an unbounded one.
    if (value.size() > 9) {
        const size_t first = std::min(value.find_first_not_of('0'), value.size());
        if (max != NO_MAX) return std::nullopt;
        if (value.size() - first > 9) return NO_MAX;
        value.remove_prefix(first);
        if (value.empty()) value = "0";
    }
    const int number = std::stoi(std::string(value));
    if (number < min || number > max) return std::nullopt;
    return number;
}

bool ValueRule::accepts(std::string_view value) const {
    switch (kind) {
        case Kind::WholeNumber: return whole_number(value).has_value();
        case Kind::FilePath:
        case Kind::RecordPath: return !value.empty();
        case Kind::Text: break;
    }
    return true;
}

std::string ValueRule::allowed() const {
    switch (kind) {
        case Kind::WholeNumber:
            if (max == NO_MAX) return fmt::format("a whole number, at least {}", min);
            return fmt::format("a whole number from {} to {}", min, max);
        case Kind::FilePath: return "the path of a PEM file of CA certificates";
        case Kind::RecordPath: return "the path of a file to append to, or - for standard error";
        case Kind::Text: break;
    }
    return "any text";
}

namespace {

// The rows, in the order the manual page and the README list them.
const Setting ROWS[] = {
    {
        .key = "apikey",
        .variable = "TARVIK_API_KEY",
        .rule = {ValueRule::Kind::Text, 0, 0},
        .required = true,
        .default_value = "",
        .default_text = "",
        .description = "The personal API key, sent with every request / 个人 API 密钥，随每个请求发送",
        .refusal = "API 密钥无效 / invalid API key",
    },
    {
        .key = "jobs",
        .variable = "TARVIK_JOBS",
        .rule = {ValueRule::Kind::WholeNumber, 1, 32},
        .required = false,
        .default_value = "1",
        .default_text = "",
        .description = "How many transfers upload and download run at once / 上传和下载同时进行的传输数",
        .refusal = "并发传输数无效 / invalid number of concurrent transfers",
    },
    {
        .key = "retries",
        .variable = "TARVIK_RETRIES",
        .rule = {ValueRule::Kind::WholeNumber, 0, 20},
        .required = false,
        .default_value = "0",
        .default_text = "",
        .description = "How many more times upload and download try a request that failed on the way "
                       "(connection, stall, HTTP 408/429/5xx), waiting longer each time / 上传和下载对途中失败的"
                       "请求重试的次数",
        .refusal = "重试次数无效 / invalid number of retries",
    },
    {
        .key = "stall_timeout",
        .variable = "TARVIK_STALL_TIMEOUT",
        .rule = {ValueRule::Kind::WholeNumber, 1, ValueRule::NO_MAX},
        .required = false,
        .default_value = "",
        .default_text = "none (no stall limit)",
        .description = "Seconds an upload part or a file's content may move no byte before it fails, to be "
                       "tried again as retries allows; unset, a stalled transfer waits until its connection "
                       "fails / 上传分片或文件内容多少秒无数据即失败（按 retries 重试）；未设置时等到连接断开",
        .refusal = "停滞超时无效 / invalid stall timeout",
    },
    {
        .key = "ca_bundle",
        .variable = "TARVIK_CA_BUNDLE",
        .rule = {ValueRule::Kind::FilePath, 0, 0},
        .required = false,
        .default_value = "",
        .default_text = "the system's CA certificates",
        .description = "Trusted CA certificates (PEM) used instead of the system's, e.g. behind a proxy that "
                       "re-signs TLS / 代替系统根证书的受信 CA 证书文件 (PEM)",
        .refusal = "CA 证书文件无效 / invalid CA bundle",
    },
    {
        .key = "progress_interval",
        .variable = "TARVIK_PROGRESS_INTERVAL",
        .rule = {ValueRule::Kind::WholeNumber, 1, ValueRule::NO_MAX},
        .required = false,
        .default_value = "10",
        .default_text = "",
        .description = "Seconds between the status lines of upload and download when the output is not a "
                       "terminal / 输出不是终端时上传和下载状态行的间隔秒数",
        .refusal = "进度间隔无效 / invalid progress interval",
    },
    {
        .key = "events",
        .variable = "TARVIK_EVENTS",
        .rule = {ValueRule::Kind::RecordPath, 0, 0},
        .required = false,
        .default_value = "",
        .default_text = "none (no record)",
        .description = "A file to which each command appends a record of its run as JSON Lines (start, each "
                       "file, each retry, summary; see docs/events.md), - for standard error / 每个命令以 JSON "
                       "Lines 追加运行记录的文件（- 为标准错误）",
        .refusal = "事件记录路径无效 / invalid events path",
    },
};

}  // namespace

const std::vector<Setting>& SETTINGS() {
    static const std::vector<Setting> table(std::begin(ROWS), std::end(ROWS));
    return table;
}

const Setting& setting(std::string_view key) {
    for (const Setting& row : SETTINGS()) {
        if (row.key == key) return row;
    }
    throw InternalError(fmt::format("no setting named '{}'", key));
}

std::string refusal_message(const Setting& setting, std::string_view value, std::string_view source) {
    return fmt::format("{}: {} from {}; allowed: {}", setting.refusal, shown_value(value), source,
                       setting.rule.allowed());
}

}  // namespace tarvik::config
