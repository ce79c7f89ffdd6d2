#include "tarvik/config/setting_table.hpp"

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
    // Nine digits at most, so the number fits before the bounds are checked;
    // anything longer is out of range for every rule of the table.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const int number = std::stoi(std::string(value));
    if (number < min || number > max) return std::nullopt;
    return number;
}

bool ValueRule::accepts(std::string_view value) const {
    switch (kind) {
        case Kind::WholeNumber: return whole_number(value).has_value();
        case Kind::FilePath: return !value.empty();
        case Kind::Text: break;
    }
    return true;
}

std::string ValueRule::allowed() const {
    switch (kind) {
        case Kind::WholeNumber: return fmt::format("a whole number from {} to {}", min, max);
        case Kind::FilePath: return "the path of a PEM file of CA certificates";
        case Kind::Text: break;
    }
    return "any text";
}

const std::vector<Setting>& SETTINGS() {
    static const std::vector<Setting> table = {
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
    };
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
