#pragma once
// The one reader of JSON text: builds the value in time linear in the text's
// size (nlohmann's own DOM parsers look a member up by linear search when it
// is inserted, and its callback parser rescans a parent array at the end of
// each element), keeps an integer beyond 64 bits as its digits, refuses
// nesting deeper than MAX_JSON_DEPTH and applies an AnswerReader to an
// envelope's `data` as the text is read. Text can be given whole or piece by
// piece as it arrives (JsonFeed).

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "tarvik/api/answer.hpp"

namespace tarvik::api {

/// Why a text could not be read: the JSON is malformed (at `byte`, counted
/// from 1 as nlohmann does), holds a number beyond a double's range, or
/// nests deeper than MAX_JSON_DEPTH. The caller words the failure, naming
/// where the text came from.
struct JsonReadFailure {
    enum class Kind { Malformed, NumberOutOfRange, TooDeep };
    Kind kind = Kind::Malformed;
    size_t byte = 0;
};

/// Reads a whole value (no filtering): the value, or the failure.
/// Members keep their order; of a member given twice the last value stands
/// in the first one's place, as with nlohmann's parsers.
Json read_json(std::string_view text, JsonReadFailure* failure = nullptr);

/// Reads an envelope (an object whose `data` `reader` applies to; any other
/// value is read whole). Throws JsonReadFailure.
Json read_envelope(std::string_view text, const AnswerReader& reader);

/// An envelope read as its text arrives, piece by piece: the parser takes
/// each piece as it is given, so the text is never held whole (at most a few
/// pieces wait). It runs on a thread of its own (OwnThread: give the pieces,
/// then finish()), or on the thread that calls read() while another gives
/// the pieces and then end() (Caller: what the sinks keep is then allocated
/// by the thread that keeps it). The reader's sinks run on the parser's
/// thread, never after finish(), read() or the destructor.
class JsonFeed {
public:
    enum class Parser { OwnThread, Caller };
    explicit JsonFeed(const AnswerReader& reader, Parser parser = Parser::OwnThread);
    ~JsonFeed();
    JsonFeed(const JsonFeed&) = delete;
    JsonFeed& operator=(const JsonFeed&) = delete;

    /// Hands on the next piece; throws JsonReadFailure (or what a sink threw)
    /// as soon as the parser has stopped before the text's end: the text
    /// read so far is malformed, and the rest need not arrive.
    void feed(const char* data, size_t size);
    /// The text has ended (Caller: from the thread that feeds).
    void end();
    /// OwnThread: the text has ended: the envelope, or JsonReadFailure.
    Json finish();
    /// Caller: parses here until end(): the envelope, or JsonReadFailure.
    Json read();

private:
    class Pieces;
    void parse();
    void stop_and_join() noexcept;
    Json outcome();

    const AnswerReader& reader_;
    std::unique_ptr<Pieces> pieces_;
    Json result_;
    std::optional<JsonReadFailure> failure_;
    std::exception_ptr fault_;  // anything else the parser or a sink threw
    std::thread parser_;
};

}  // namespace tarvik::api
