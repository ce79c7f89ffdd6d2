/*
 * Holds the table of settings and the rules that judge their values. Each row ties a file key to
 * its environment variable, its default, its help text and a ValueRule; callers reach rows through
 * SETTINGS or setting and test the raw text with accepts. For numbers and rates accepts runs the
 * same parser that yields the value, so whatever it lets through can also be converted. When a
 * value is refused, refusal_message joins the row's own wording, the quoted value, its source and
 * the rule's description into one line.
 */
#include "tarvik/config/setting_table.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/path_filter.hpp"

namespace tarvik::config {
namespace {

// The value as the user wrote it, quoted, with anything unprintable shown
// as an escape so that it cannot disturb the terminal.
std::string shown_value(std::string_view text) {
    std::string out = "\"";
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, pass
    // the test below 0x20 and turn UTF-8 text into escapes. As written they go through unchanged.
    for (const unsigned char c : text) {
        // A tab becomes \x09, while a backslash the user typed is doubled below, so a typed \x09
        // shows as \\x09 and the two stay distinguishable.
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
        .key = "include",
        .variable = "TARVIK_INCLUDE",
        .rule = {ValueRule::Kind::PathPatterns, 0, 0},
        .required = false,
        .default_value = "",
        .default_text = "none (every listed file)",
        .description = "Download only the listed files whose model path matches one of these comma-separated "
                       "patterns (*.safetensors, onnx/, **/q4/*; a pattern without / matches the file name) / "
                       "只下载模型路径匹配这些逗号分隔模式之一的文件",
        .refusal = "包含模式无效 / invalid include patterns",
    },
    {
        .key = "exclude",
        .variable = "TARVIK_EXCLUDE",
        .rule = {ValueRule::Kind::PathPatterns, 0, 0},
        .required = false,
        .default_value = "",
        .default_text = "none",
        .description = "Leave out of downloads and uploads the files whose model path matches one of these "
                       "comma-separated patterns / 下载和上传时跳过模型路径匹配这些逗号分隔模式之一的文件",
        .refusal = "排除模式无效 / invalid exclude patterns",
    },
    {
        .key = "max_rate",
        .variable = "TARVIK_MAX_RATE",
        .rule = {ValueRule::Kind::ByteRate, 0, 0},
        .required = false,
        .default_value = "",
        .default_text = "none (no cap)",
        .description = "The most bytes per second a download takes, all its files together, and as many an upload "
                       "sends (800k, 50M, 1.5G; k/M/G are 1000-based, Ki/Mi/Gi 1024-based) / 下载（所有文件合计）"
                       "每秒最多接收的字节数，上传每秒最多发送同样多",
        .refusal = "速率上限无效 / invalid rate cap",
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

std::optional<int> ValueRule::whole_number(std::string_view value) const {
    // Only plain ASCII digits pass: an empty value, a sign, a space or a decimal point gives
    // nullopt, the same answer as a number outside the bounds.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Nine digits at most, so the number fits before the bounds are checked;
    // anything longer is out of range for every bounded rule of the table,
    // and as good as no limit for an unbounded one.
    if (value.size() > 9) {
        // Leading zeros do not count towards the nine digits of an unbounded rule: "0000000010"
        // has its first other digit at index 8 and is cut to "10". When all are zeros the search
        // finds nothing, min turns that into the full length, and the emptied value becomes "0",
        // which the lower bound then judges.
        const size_t first = std::min(value.find_first_not_of('0'), value.size());
        if (max != NO_MAX) return std::nullopt;
        // Ten or more significant digits would not be sure to fit an int, so the result is NO_MAX
        // itself instead of a converted number.
        if (value.size() - first > 9) return NO_MAX;
        value.remove_prefix(first);
        if (value.empty()) value = "0";
    }
    // At most nine digits are left here, so the largest input is 999999999 and stoi can neither
    // overflow nor fail to find a number.
    const int number = std::stoi(std::string(value));
    if (number < min || number > max) return std::nullopt;
    return number;
}

// Splits off a unit, checks the rest as a plain decimal and multiplies: "1.5G" leaves "1.5" and
// 1e9, giving 1500000000, while "800k" gives 800000 and "1Ki" gives 1024. Units are
// case-sensitive, and a value without one counts as bytes.
std::optional<int64_t> ValueRule::byte_rate(std::string_view value) {
    static constexpr std::pair<std::string_view, double> UNITS[] = {
        {"Ki", 1024.0}, {"Mi", 1024.0 * 1024}, {"Gi", 1024.0 * 1024 * 1024},
        {"k", 1e3},     {"M", 1e6},            {"G", 1e9},
    };
    double unit = 1;
    for (const auto& [suffix, factor] : UNITS) {
        // The value must be longer than the suffix, so a bare "k" keeps its letter and fails the
        // digit check instead of leaving an empty number. No suffix in the list is the ending of
        // another, so their order does not affect the match.
        if (value.size() > suffix.size() && value.substr(value.size() - suffix.size()) == suffix) {
            value.remove_suffix(suffix.size());
            unit = factor;
            break;
        }
    }
    // Digits, at most one point with digits on both sides: no sign, no
    // exponent, no white space.
    const size_t point = value.find('.');
    const std::string_view whole = value.substr(0, point);
    // Without a point, "1" stands in for the fraction just to pass the check; the conversion below
    // uses the value itself. "5." and ".5" are refused for an empty side, "1.2.3" because its
    // fraction "2.3" still contains a point.
    const std::string_view fraction = point == std::string_view::npos ? "1" : value.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.size() <= 18 && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(whole) || !digits(fraction)) return std::nullopt;
    // With at most 18 digits on either side of the point, stod stays far inside the range of a
    // double and does not throw.
    const double rate = std::stod(std::string(value)) * unit;
    // The upper limit lies below the int64_t maximum of about 9.2e18, so the cast is defined. It
    // drops any fraction, "1.5" becoming 1, and the lower limit keeps the result from being 0:
    // "0.5" is refused, but "0.5k" is 500.
    if (rate < 1 || rate > 4.6e18) return std::nullopt;
    return static_cast<int64_t>(rate);
}

// Judges the text alone. A FilePath or RecordPath need only be non-empty; whether a CA bundle
// exists and loads is left to check_ca_bundle. Text accepts even an empty value, so a missing API
// key has to be noticed by the caller.
bool ValueRule::accepts(std::string_view value) const {
    switch (kind) {
        case Kind::WholeNumber: return whole_number(value).has_value();
        case Kind::FilePath:
        case Kind::RecordPath: return !value.empty();
        case Kind::PathPatterns: return parse_path_globs(value).has_value();
        case Kind::ByteRate: return byte_rate(value).has_value();
        case Kind::Text: break;
    }
    return true;
}

// Describes in words what accepts tests, so a change to one needs the same change in the other.
// For jobs it gives "a whole number from 1 to 32", for stall_timeout "a whole number, at least 1".
std::string ValueRule::allowed() const {
    switch (kind) {
        case Kind::WholeNumber:
            if (max == NO_MAX) return fmt::format("a whole number, at least {}", min);
            return fmt::format("a whole number from {} to {}", min, max);
        case Kind::FilePath: return "the path of a PEM file of CA certificates";
        case Kind::RecordPath: return "the path of a file to append to, or - for standard error";
        case Kind::PathPatterns: return "comma-separated path patterns (*, **, ?, [...])";
        case Kind::ByteRate: return "bytes per second, e.g. 800k, 50M, 1.5G (k/M/G: 1000, Ki/Mi/Gi: 1024)";
        case Kind::Text: break;
    }
    return "any text";
}


const std::vector<Setting>& SETTINGS() {
    // Copied from ROWS on the first call and constant afterwards, so references to rows, such as
    // those setting returns, stay valid between calls. The row order is also the order in which
    // refused settings are reported.
    static const std::vector<Setting> table(std::begin(ROWS), std::end(ROWS));
    return table;
}

const Setting& setting(std::string_view key) {
    for (const Setting& row : SETTINGS()) {
        if (row.key == key) return row;
    }
    // Keys are compared exactly, and an unknown one is treated as a programming error, not as a
    // user's mistake; the inspection passes fixed names such as "apikey".
    throw InternalError(fmt::format("no setting named '{}'", key));
}

std::string refusal_message(const Setting& setting, std::string_view value, std::string_view source) {
    // For jobs set to 40 the message ends with "40" in quotes, its source and "allowed: a whole
    // number from 1 to 32". The value is echoed in full, so a stricter rule for apikey would put
    // the key into this message; its present Text rule refuses nothing.
    return fmt::format("{}: {} from {}; allowed: {}", setting.refusal, shown_value(value), source,
                       setting.rule.allowed());
}

}  // namespace tarvik::config
