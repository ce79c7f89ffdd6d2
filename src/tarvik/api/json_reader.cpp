#include "tarvik/api/json_reader.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <mutex>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvik::api {
namespace {

// An object this large finds its members by a hash index while it is read,
// so a member given twice is found without a search through all the others.
constexpr size_t INDEXED_FROM = 16;

// One container being read.
struct Frame {
    Json* value = nullptr;  // where it is built; none for an array whose elements are handed on
    bool is_array = false;
    bool in_data = false;  // the envelope's `data` or inside it
    std::string step;      // how its parent reached it: the member's name, or "[]"
    // Objects: the member being read, and whether it is dropped.
    std::string key;
    bool dropping = false;
    std::unordered_map<std::string, size_t> index;  // members by name, once INDEXED_FROM are in
    // Arrays whose elements are handed on, each once it is read.
    bool handed_on = false;
    bool taken_over = false;  // by the reader's take_array (else: `data` itself, element by element)
    ElementSink sink;
    std::function<Json()> finish;
    Json element;
};

// nlohmann's SAX interface: builds the value as the events come. Every step
// costs time in proportion to what it reads (a member goes to the end of its
// object after one look-up), so the whole reading is linear in the text.
class Builder {
public:
    /// `reader`: the text is an envelope whose `data` it applies to.
    explicit Builder(const AnswerReader* reader) : reader_(reader) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    // An integer too large for 64 bits keeps the digits the service sent (as
    // a binary value holding its text, which JSON text itself can never
    // produce), where nlohmann would turn it into a rounded double.
    bool number_float(Json::number_float_t value, const std::string& text) {
        if (text.find_first_of(".eE") != std::string::npos) return scalar(Json(value));
        return scalar(Json::binary(Json::binary_t::container_type(text.begin(), text.end())));
    }
    bool string(std::string& value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name);
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        // nlohmann's parse errors are numbered 101 to 199; a number beyond a
        // double's range is its out_of_range error 406.
        const bool number = error.id == 406;
        failure_ = JsonReadFailure{number ? JsonReadFailure::Kind::NumberOutOfRange : JsonReadFailure::Kind::Malformed,
                                   number ? 0 : position};
        return false;
    }

    /// The value read, or why there is none.
    Json result(bool parsed) {
        if (!parsed) throw failure_.value_or(JsonReadFailure{});
        return std::move(root_);
    }

private:
    bool scalar(Json&& value);
    bool open(bool is_array);
    bool close();
    Json* place(Json&& value);
    Json* put_member(Frame& object, Json&& value);
    void handed(Frame& array);
    bool hands_on_data() const;
    bool is_envelope_member(std::string_view name) const;
    // The reader applies unless the envelope has already said that it
    // refuses: then `data` is its explanation, read whole as it was sent.
    bool filtering() const { return reader_ != nullptr && !refused_; }
    std::span<const std::string_view> parents();

    const AnswerReader* reader_;
    std::deque<Frame> stack_;  // a deque: a frame's `element` stays where it is while others come and go
    size_t skipping_ = 0;      // containers open inside a dropped member
    bool taking_ = false;      // an array taken over is open
    bool refused_ = false;     // the envelope's `code`, read before `data`, is not the number 0
    Json root_;
    std::vector<std::string_view> parents_;
    std::optional<JsonReadFailure> failure_;
};

bool Builder::key(std::string& name) {
    if (skipping_ > 0) return true;
    Frame& object = stack_.back();
    object.key = std::move(name);
    object.dropping = filtering() && reader_->keep && object.in_data && !reader_->keep(parents(), object.key);
    return true;
}

bool Builder::scalar(Json&& value) {
    if (skipping_ > 0) return true;
    if (!stack_.empty() && stack_.back().dropping) {
        stack_.back().dropping = false;
        return true;
    }
    if (reader_ != nullptr && is_envelope_member("code")) refused_ = !(value.is_number() && value.get<double>() == 0.0);
    place(std::move(value));
    if (!stack_.empty()) handed(stack_.back());
    return true;
}

bool Builder::is_envelope_member(std::string_view name) const {
    return stack_.size() == 1 && !stack_.back().is_array && stack_.back().key == name;
}

// `data` itself, an array of the envelope, read element by element.
bool Builder::hands_on_data() const { return filtering() && reader_->each_element && is_envelope_member("data"); }

bool Builder::open(bool is_array) {
    // Every later step (rewriting, printing, freeing) walks the value
    // recursively: an answer nested tens of thousands of levels deep would
    // exhaust the stack.
    if (stack_.size() + skipping_ + 1 > static_cast<size_t>(MAX_JSON_DEPTH)) {
        failure_ = JsonReadFailure{JsonReadFailure::Kind::TooDeep, 0};
        return false;
    }
    if (skipping_ > 0 || (!stack_.empty() && stack_.back().dropping)) {
        ++skipping_;
        return true;
    }
    Frame frame;
    frame.is_array = is_array;
    if (!stack_.empty()) {
        const Frame& parent = stack_.back();
        frame.in_data = parent.in_data || (reader_ != nullptr && stack_.size() == 1 && !parent.is_array &&
                                           parent.key == "data");
        frame.step = parent.is_array ? "[]" : parent.key;
    }
    if (reader_ != nullptr && is_envelope_member("code")) refused_ = true;
    if (is_array && hands_on_data()) {
        frame.handed_on = true;
        frame.sink = reader_->each_element;
    } else if (is_array && filtering() && reader_->take_array && !taking_ && !stack_.empty() &&
               !stack_.back().is_array && stack_.back().in_data) {
        ArrayTakeover takeover = reader_->take_array(parents(), stack_.back().key);
        if (takeover.element) {
            frame.handed_on = frame.taken_over = taking_ = true;
            frame.sink = std::move(takeover.element);
            frame.finish = std::move(takeover.finish);
        }
    }
    if (!frame.handed_on) frame.value = place(is_array ? Json::array() : Json::object());
    stack_.push_back(std::move(frame));
    return true;
}

bool Builder::close() {
    if (skipping_ > 0) {
        if (--skipping_ == 0) stack_.back().dropping = false;
        return true;
    }
    Frame& frame = stack_.back();
    if (frame.handed_on) {
        // What stands in the array's place once its elements are handed on.
        Json stand_in = frame.finish ? frame.finish() : Json::array();
        if (frame.taken_over) taking_ = false;
        stack_.pop_back();
        place(std::move(stand_in));
    } else {
        // No object is shrunk to fit: its members hold a const name, so the
        // vector would copy every value below it, at every level.
        stack_.pop_back();
    }
    if (!stack_.empty()) handed(stack_.back());
    return true;
}

// An element just completed in an array whose elements are handed on goes on.
void Builder::handed(Frame& array) {
    if (array.is_array && array.handed_on) array.sink(std::move(array.element));
}

Json* Builder::place(Json&& value) {
    if (stack_.empty()) {
        root_ = std::move(value);
        return &root_;
    }
    Frame& top = stack_.back();
    if (!top.is_array) return put_member(top, std::move(value));
    if (top.handed_on) {
        top.element = std::move(value);
        return &top.element;
    }
    auto& elements = top.value->get_ref<Json::array_t&>();
    elements.push_back(std::move(value));
    return &elements.back();
}

// Of a member given twice, the last value stands in the first one's place.
Json* Builder::put_member(Frame& object, Json&& value) {
    auto& members = object.value->get_ref<Json::object_t&>();
    if (object.index.empty()) {
        for (auto& member : members) {
            if (member.first == object.key) {
                member.second = std::move(value);
                return &member.second;
            }
        }
    } else if (const auto found = object.index.find(object.key); found != object.index.end()) {
        Json& kept = (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
        kept = std::move(value);
        return &kept;
    }
    members.emplace_back(object.key, std::move(value));
    if (members.size() == INDEXED_FROM) {
        size_t at = 0;
        for (const auto& member : members) object.index.emplace(member.first, at++);
    } else if (members.size() > INDEXED_FROM) {
        object.index.emplace(object.key, members.size() - 1);
    }
    return &members.back().second;
}

// Member names (or "[]" for array elements) from below `data` down to the
// object being read.
std::span<const std::string_view> Builder::parents() {
    parents_.clear();
    for (size_t i = 2; i < stack_.size(); ++i) parents_.push_back(stack_[i].step);
    return parents_;
}

Json read_with(std::string_view text, const AnswerReader* reader) {
    Builder builder(reader);
    const bool parsed = Json::sax_parse(text, &builder);
    return builder.result(parsed);
}

}  // namespace

Json read_json(std::string_view text, JsonReadFailure* failure) {
    try {
        return read_with(text, nullptr);
    } catch (const JsonReadFailure& e) {
        if (failure == nullptr) throw;
        *failure = e;
        return Json(Json::value_t::discarded);
    }
}

Json read_envelope(std::string_view text, const AnswerReader& reader) { return read_with(text, &reader); }

// The pieces given to a JsonFeed, read by its parser as a stream: the
// parser waits for the next piece, the giver for room (a few pieces at most
// wait, so the text is never held whole).
class JsonFeed::Pieces : public std::streambuf {
public:
    static constexpr size_t MOST_WAITING = 8;

    void give(const char* data, size_t size) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_.size() < MOST_WAITING || parsed_; });
        if (parsed_) return;
        waiting_.emplace_back(data, size);
        changed_.notify_all();
    }
    void end() {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    void parser_done() {
        const std::lock_guard lock(mutex_);
        parsed_ = true;
        changed_.notify_all();
    }
    bool parsed() {
        const std::lock_guard lock(mutex_);
        return parsed_;
    }

protected:
    int_type underflow() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !waiting_.empty() || ended_; });
        if (waiting_.empty()) return traits_type::eof();
        current_ = std::move(waiting_.front());
        waiting_.pop_front();
        changed_.notify_all();
        setg(current_.data(), current_.data(), current_.data() + current_.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;
    std::string current_;
    bool ended_ = false;
    bool parsed_ = false;
};

JsonFeed::JsonFeed(const AnswerReader& reader, Parser parser)
    : reader_(reader), pieces_(std::make_unique<Pieces>()) {
    if (parser == Parser::OwnThread) parser_ = std::thread([this] { parse(); });
}

JsonFeed::~JsonFeed() { stop_and_join(); }

void JsonFeed::parse() {
    try {
        std::istream in(pieces_.get());
        Builder builder(&reader_);
        const bool parsed = Json::sax_parse(in, &builder);
        result_ = builder.result(parsed);
    } catch (const JsonReadFailure& e) {
        failure_ = e;
    } catch (...) {
        fault_ = std::current_exception();
    }
    pieces_->parser_done();
}

void JsonFeed::feed(const char* data, size_t size) {
    if (size == 0) return;
    pieces_->give(data, size);
    if (!pieces_->parsed()) return;
    // The parser has stopped before the text's end: it is malformed.
    stop_and_join();
    if (fault_) std::rethrow_exception(fault_);
    throw failure_.value_or(JsonReadFailure{});
}

void JsonFeed::end() { pieces_->end(); }

Json JsonFeed::finish() {
    stop_and_join();
    return outcome();
}

Json JsonFeed::read() {
    parse();
    return outcome();
}

Json JsonFeed::outcome() {
    if (fault_) std::rethrow_exception(fault_);
    if (failure_) throw *failure_;
    return std::move(result_);
}

void JsonFeed::stop_and_join() noexcept {
    pieces_->end();
    if (parser_.joinable() && parser_.get_id() != std::this_thread::get_id()) parser_.join();
}

}  // namespace tarvik::api
