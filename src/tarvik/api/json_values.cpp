/*
 * Turns parsed JSON values into text, numbers, identifiers and yes-or-no answers, reporting a
 * value that does not fit as nullopt, nullptr or false; only a missing required member is thrown
 * as an error. Integers beyond 64 bits are recognised in one place and pass from there to the
 * numeric, text and identifier readings. The whole-number readings share two strict helpers, one
 * for JSON integers and one for digit texts, and differ in what they add: fractions, trimming or a
 * lower bound. Nothing here keeps state between calls.
 */
#include "tarvik/api/json_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/shared/text.hpp"

namespace tarvik::json_values {

std::optional<std::string_view> big_integer(const Json& value) {
    if (!value.is_binary() || value.get_binary().has_subtype()) return std::nullopt;
    const Json::binary_t& digits = value.get_binary();
    // The view points into the value's own bytes, so it holds only while that value lives
    // unchanged.
    return std::string_view(reinterpret_cast<const char*>(digits.data()), digits.size());
}

std::optional<double> number_value(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (const std::optional<std::string_view> digits = big_integer(value)) {
        // strtod needs a terminating null, which the view does not have, hence the copy into a
        // string.
        return std::strtod(std::string(*digits).c_str(), nullptr);
    }
    return std::nullopt;
}

bool is_empty_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        // A binary value counts as given only when it holds a big integer's digits.
        case Json::value_t::binary: return !big_integer(value);
        default: return true;
    }
}

namespace {

// With the replace handler, invalid UTF-8 becomes U+FFFD; dump's default handler would throw on
// it.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// nlohmann's compact form, but an integer beyond 64 bits is written as sent
// (nlohmann would write the binary value it is kept in).
void append_text(std::string& out, const Json& value) {
    if (const std::optional<std::string_view> digits = big_integer(value)) {
        out += *digits;
    } else if (value.is_object()) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            // The key is dumped as a JSON string so that quotes and control characters in it are
            // escaped.
            out += compact(Json(it.key()));
            out += ':';
            append_text(out, *it);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            append_text(out, *it);
        }
        out += ']';
    } else {
        out += compact(value);
    }
}

}  // namespace

std::string text_of(const Json& value) {
    // Only a text at the top goes out without quotes: "a" gives a, while ["a"] keeps them, because
    // nested texts go through append_text.
    if (value.is_string()) return value.get<std::string>();
    std::string text;
    append_text(text, value);
    return text;
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    // A member holding null is treated like an absent one. The pointer refers into the object and
    // ends with it.
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

const Json& required(const Json& object, std::string_view name, std::string_view where) {
    const Json* value = member(object, name);
    if (value == nullptr) throw MissingMemberError(fmt::format("{} lacks the member '{}'", where, name));
    return *value;
}

namespace {

constexpr auto INT64_LIMIT = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::optional<int64_t> json_integer(const Json& value) {
    // The unsigned test comes first because is_number_integer() is true for unsigned values too,
    // and 9223372036854775808 would wrap to a negative number if read as int64.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > INT64_LIMIT) return std::nullopt;
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

std::optional<int64_t> decimal_digits(std::string_view text) {
    // Eighteen digits reach at most 999999999999999999, below the int64 limit, so stoll cannot
    // overflow. The digit test also keeps out the signs and leading spaces stoll would accept.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(std::string(text));
}

}  // namespace

std::optional<int64_t> whole_number(const Json& value) {
    if (value.is_number_integer()) return json_integer(value);
    // Untrimmed, so "007" gives 7 but " 7" gives nullopt; a JSON 7.0 is refused as well.
    if (value.is_string()) return decimal_digits(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<int64_t> part_number(const Json& value) {
    if (value.is_number_integer()) return json_integer(value);
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The range is tested before the cast, since casting a double outside int64 is undefined;
        // NaN fails the first comparison. 3.0 gives 3, while 3.5 casts to 3, differs and is
        // refused.
        if (number >= 1 && number < 9.0e18 && number == static_cast<double>(static_cast<int64_t>(number))) {
            return static_cast<int64_t>(number);
        }
    }
    return std::nullopt;
}

std::optional<int64_t> byte_count(const Json& value) {
    if (value.is_number_integer()) {
        const std::optional<int64_t> number = json_integer(value);
        if (!number || *number < 0) return std::nullopt;
        return number;
    }
    if (value.is_number_float()) {
        const double cut = std::trunc(value.get<double>());
        // The bound stays below 2^63 (about 9.22e18), so the cast below fits. -0.5 was cut to
        // -0.0, which is not below zero and counts as 0.
        if (!std::isfinite(cut) || cut < 0 || cut >= 9.2e18) return std::nullopt;
        return static_cast<int64_t>(cut);
    }
    if (value.is_string()) return decimal_digits(text::trim_utf8(value.get_ref<const std::string&>()));
    return std::nullopt;
}

bool beyond_file_size(const Json& value) {
    if (value.is_string()) {
        const std::string_view text = text::trim_utf8(value.get_ref<const std::string&>());
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        // Leading zeros are dropped before the length is judged, so a long "000...05" is still 5.
        // For all zeros find_first_not_of gives npos, and min turns that into an empty rest, which
        // is not too large.
        const std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
        return digits.size() > 18 || (!digits.empty() && std::stoll(std::string(digits)) > MOST_FILE_BYTES);
    }
    if (const std::optional<int64_t> number = json_integer(value)) return *number > MOST_FILE_BYTES;
    // json_integer refused it, so an unsigned value here exceeds int64.
    if (value.is_number_unsigned()) return true;  // beyond int64
    const std::optional<double> number = number_value(value);
    return number && !std::isnan(*number) && std::trunc(*number) > static_cast<double>(MOST_FILE_BYTES);
}

bool is_negative_count(const Json& value) {
    if (value.is_string()) {
        const std::string_view text = text::trim_utf8(value.get_ref<const std::string&>());
        // min keeps substr within an empty text, where position 1 would throw. "-5" is negative;
        // "-", "-0" and "-1.5" are not.
        const std::string_view digits = text.substr(std::min<size_t>(1, text.size()));
        return text.size() > 1 && text[0] == '-' &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               digits.find_first_not_of('0') != std::string_view::npos;
    }
    const std::optional<double> number = number_value(value);
    return number && std::trunc(*number) < 0;
}

std::optional<std::string> identifier(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // dump() also writes unsigned values above int64 exactly; a floating-point number falls
    // through to nullopt.
    if (value.is_number_integer()) return value.dump();
    if (const std::optional<std::string_view> digits = big_integer(value)) return std::string(*digits);
    return std::nullopt;
}

}  // namespace tarvik::json_values
