#pragma once
// How a command reads an answer of the service: the JSON it holds, read as
// it is parsed (members dropped, long arrays handed on element by element),
// and the failure of an answer whose status says the request failed.

#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarvik/http/message.hpp"
#include "tarvik/shared/errors.hpp"

namespace tarvik::api {

using Json = nlohmann::ordered_json;

/// Answers nested deeper than this are refused as malformed JSON.
inline constexpr int MAX_JSON_DEPTH = 1000;

/// Decides, while an answer is parsed, which object members to keep: given
/// the path to the object (member names, "[]" for an array element, starting
/// below the envelope) and a member's name. Dropped members never take up
/// memory, so a command reads only what it needs of a huge answer.
using MemberFilter = std::function<bool(std::span<const std::string_view> parents, std::string_view key)>;

/// Receives each element of an answer's `data` array as soon as it is
/// parsed; the element is then dropped, so a listing of millions of entries
/// is read one entry at a time (the returned `data` is an empty array).
/// Filtering members inside a long array that is kept is slow: the parser
/// looks through a kept array after every element, so readers of such
/// answers hand the elements on instead.
using ElementSink = std::function<void(Json&& element)>;

/// One array of an answer read as it is parsed: each element goes to
/// `element` and is then dropped, and at the array's end `finish` gives the
/// value that stands in the array's place. An empty takeover (no `element`)
/// leaves the array as it is.
struct ArrayTakeover {
    ElementSink element;
    std::function<Json()> finish;
};

/// Chooses which arrays below `data` (members of objects, outside dropped
/// members and taken-over arrays) are taken over, given the path to the
/// object and the member's name. This is how a command reads a long array
/// nested anywhere in an answer without holding it.
using ArrayChooser = std::function<ArrayTakeover(std::span<const std::string_view> parents, std::string_view key)>;

/// How a command reads an answer: every part is optional.
struct AnswerReader {
    MemberFilter keep = {};
    ElementSink each_element = {};
    ArrayChooser take_array = {};
    /// An answer read as it arrives (ZentrelApi::list_files) may start
    /// again (another attempt): what its sinks were handed so far is to be
    /// forgotten. Called before the sinks of each answer's reading start.
    std::function<void()> restart = {};
};

}  // namespace tarvik::api
