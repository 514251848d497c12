/*
 * Reads a JSON value held in memory step by step, through one cursor, current_, and a stack of
 * open containers. A read takes the cursor's value and clears it; begin_map and begin_seq turn the
 * taken value into a frame, and next_key or next_element point the cursor at the next child.
 * Running off the end of a container pops its frame, so an inner container has to be finished
 * before its parent can go on. Walking only moves pointers; copies are made where the caller gets
 * something to keep, and a buffered copy can be opened again as a new source.
 */
#include "core/json_value_source.hpp"

#include <nlohmann/json.hpp>

namespace kelm::core {

// One open container. Objects are walked in the order nlohmann keeps them
// (byte order of keys), so a key never comes twice.
struct JsonValueSource::Frame {
    const nlohmann::json* container = nullptr;
    // Walks an object in key order. Arrays and entry lists leave it default-made, so it must not
    // be compared or advanced for them.
    nlohmann::json::const_iterator it;
    // Place of the next array element or list entry, which is also how many were handed out so
    // far.
    std::size_t index = 0;
    // Set when the map is a list of entries in document order.
    const std::vector<std::pair<std::string, nlohmann::json>>* entries = nullptr;
};

std::string describe_json(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_integer: return describe_number(Number::of_i64(v.get<std::int64_t>()));
        case T::number_unsigned: return describe_number(Number::of_u64(v.get<std::uint64_t>()));
        case T::number_float: return describe_number(Number::of_f64(v.get<double>()));
        case T::string: return describe_string(v.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    // Reached for a discarded value, which nlohmann gives for bad text when it parses without
    // exceptions.
    return "unit";
}

namespace {

// Keeps its own copy of one value. A source opened from it reads value_ in place, so that source
// must not outlive this buffer.
class BufferedJsonValue : public BufferedValue {
public:
    explicit BufferedJsonValue(nlohmann::json v) : value_(std::move(v)) {}
    std::unique_ptr<ValueSource> open() const override { return std::make_unique<JsonValueSource>(value_); }

private:
    nlohmann::json value_;
};

// The entries of an entry-list source, buffered as such so that a reader
// trying them again (a choice tagged by one of its members) still sees their
// order and repeats.
class BufferedEntries : public BufferedValue {
public:
    explicit BufferedEntries(std::vector<std::pair<std::string, nlohmann::json>> entries)
        : entries_(std::move(entries)) {}
    // of_entries takes its list by value, so an opened source has its own copy and does not need
    // this buffer to stay alive.
    std::unique_ptr<ValueSource> open() const override { return JsonValueSource::of_entries(entries_); }

private:
    std::vector<std::pair<std::string, nlohmann::json>> entries_;
};

std::string type_message(const nlohmann::json& found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += describe_json(found);
    out += ", expected ";
    out += expected;
    return out;
}

}  // namespace

JsonValueSource::JsonValueSource(const nlohmann::json& root) : current_(&root) {}

// owned_ is declared before current_, so the value is already in place when its address is taken.
JsonValueSource::JsonValueSource(OwnedTag, std::unique_ptr<nlohmann::json> owned)
    : owned_(std::move(owned)), current_(owned_.get()) {}

std::unique_ptr<JsonValueSource> JsonValueSource::owning(nlohmann::json value) {
    return std::unique_ptr<JsonValueSource>(
        new JsonValueSource(OwnedTag{}, std::make_unique<nlohmann::json>(std::move(value))));
}

std::unique_ptr<JsonValueSource> JsonValueSource::of_entries(
    std::vector<std::pair<std::string, nlohmann::json>> entries) {
    // The object is filled with copies first, because the list itself is moved into the source
    // below. Writing by key overwrites: z=1, a=2, z=3 leaves a=2 and z=3.
    auto object = std::make_unique<nlohmann::json>(nlohmann::json::object());
    for (const auto& [k, v] : entries) (*object)[k] = v;
    auto src = std::unique_ptr<JsonValueSource>(new JsonValueSource(OwnedTag{}, std::move(object)));
    src->entries_ = std::make_unique<std::vector<std::pair<std::string, nlohmann::json>>>(std::move(entries));
    return src;
}

// Defined here because frames_ is a vector of Frame, which the header only declares.
JsonValueSource::~JsonValueSource() = default;

// Clears the cursor before the caller checks the type, so a value of the wrong type is used up as
// well. A reader that may need a second try has to call buffer() first.
Result<const nlohmann::json*> JsonValueSource::take() {
    if (current_ == nullptr) return fail(error("no value to read"));
    const nlohmann::json* v = current_;
    current_ = nullptr;
    return v;
}

// Looks without taking, so the read that follows still finds the value.
Result<ValueKind> JsonValueSource::peek() {
    if (current_ == nullptr) return fail(error("no value to read"));
    using T = nlohmann::json::value_t;
    switch (current_->type()) {
        case T::null: return ValueKind::null;
        case T::boolean: return ValueKind::boolean;
        case T::number_integer:
        case T::number_unsigned: return ValueKind::integer;
        case T::number_float: return ValueKind::floating;
        case T::string: return ValueKind::string;
        case T::array:
        case T::binary: return ValueKind::sequence;
        case T::object: return ValueKind::map;
        case T::discarded: break;
    }
    return ValueKind::null;
}

Result<void> JsonValueSource::read_null(std::string_view expected) {
    auto v = take();
    if (!v) return fail(v.error());
    if (!(*v)->is_null()) return fail(error(type_message(**v, expected)));
    return {};
}

Result<bool> JsonValueSource::read_bool(std::string_view expected) {
    auto v = take();
    if (!v) return fail(v.error());
    if (!(*v)->is_boolean()) return fail(error(type_message(**v, expected)));
    return (*v)->get<bool>();
}

Result<Number> JsonValueSource::read_number(std::string_view expected) {
    auto v = take();
    if (!v) return fail(v.error());
    const nlohmann::json& j = **v;
    // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
    // 18446744073709551615 read as a signed integer would come out as -1.
    if (j.is_number_unsigned()) return Number::of_u64(j.get<std::uint64_t>());
    if (j.is_number_integer()) return Number::of_i64(j.get<std::int64_t>());
    if (j.is_number_float()) return Number::of_f64(j.get<double>());
    return fail(error(type_message(j, expected)));
}

Result<std::string> JsonValueSource::read_string(std::string_view expected) {
    auto v = take();
    if (!v) return fail(v.error());
    if (!(*v)->is_string()) return fail(error(type_message(**v, expected)));
    return (*v)->get<std::string>();
}

namespace {

// A record's reader opens a few levels and names a few keys: room for them
// at once, instead of growing the lists a step at a time on every record.
template <class Levels>
void reserve_levels(Levels& levels) {
    // A vector keeps its capacity when levels are popped, so the room is reserved on first use and
    // not at each begin.
    if (levels.capacity() == 0) levels.reserve(8);
}

}  // namespace

Result<void> JsonValueSource::begin_map(std::string_view expected) {
    auto v = take();
    if (!v) return fail(v.error());
    if (!(*v)->is_object()) return fail(error(type_message(**v, expected)));
    reserve_levels(frames_);
    reserve_levels(path_);
    // Compared by address: only the root of an entry-list source is walked as entries. A map
    // nested inside an entry is another object and goes in key order.
    if (entries_ && *v == owned_.get()) {
        frames_.push_back(Frame{*v, {}, 0, entries_.get()});
        return {};
    }
    frames_.push_back(Frame{*v, (*v)->cbegin(), 0, nullptr});
    return {};
}

Result<std::optional<std::string>> JsonValueSource::next_key() {
    std::string unused;
    auto key = next_key_view(unused);
    if (!key) return fail(std::move(key.error()));
    if (!*key) return std::optional<std::string>{};
    // Copied out of the view, so the caller's key does not depend on the value staying alive.
    return std::optional<std::string>{std::string(**key)};
}

Result<std::optional<std::string_view>> JsonValueSource::next_key_view(std::string& /*scratch*/) {
    // The innermost frame decides: with an array still open inside the map, this fails instead of
    // moving the map on.
    if (frames_.empty() || !frames_.back().container->is_object()) return fail(error("no open map"));
    Frame& f = frames_.back();
    if (f.entries != nullptr) {
        if (f.index >= f.entries->size()) {
            frames_.pop_back();
            return std::optional<std::string_view>{};
        }
        const auto& entry = (*f.entries)[f.index++];
        current_ = &entry.second;
        return std::optional<std::string_view>{entry.first};
    }
    if (f.it == f.container->cend()) {
        frames_.pop_back();
        return std::optional<std::string_view>{};
    }
    // The key lives in the map's node, so the view stays good after the iterator has moved on.
    const std::string& key = f.it.key();
    current_ = &f.it.value();
    ++f.it;
    return std::optional<std::string_view>{key};
}

Result<void> JsonValueSource::begin_seq(std::string_view expected) {
    auto v = take();
    if (!v) return fail(v.error());
    if (!(*v)->is_array()) return fail(error(type_message(**v, expected)));
    reserve_levels(frames_);
    reserve_levels(path_);
    frames_.push_back(Frame{*v, {}, 0, nullptr});
    return {};
}

Result<bool> JsonValueSource::next_element() {
    if (frames_.empty() || !frames_.back().container->is_array()) return fail(error("no open sequence"));
    Frame& f = frames_.back();
    if (f.index >= f.container->size()) {
        frames_.pop_back();
        return false;
    }
    current_ = &(*f.container)[f.index];
    ++f.index;
    return true;
}

Result<void> JsonValueSource::end_seq_early(std::size_t /*count*/) {
    if (frames_.empty() || !frames_.back().container->is_array()) return fail(error("no open sequence"));
    const std::size_t length = frames_.back().container->size();
    // Worked out before the frame is popped. With 3 of 4 elements handed out, 3 < 4 makes this an
    // error naming length 4; after all 4 the sequence closes with no further next_element call.
    const bool left = frames_.back().index < length;
    frames_.pop_back();
    current_ = nullptr;
    if (left) return fail(error("invalid length " + std::to_string(length) + ", expected fewer elements in array"));
    return {};
}

Result<VariantHead> JsonValueSource::begin_variant(std::string_view /*expected*/) {
    auto v = take();
    if (!v) return fail(v.error());
    const nlohmann::json& j = **v;
    if (j.is_string()) return VariantHead{j.get<std::string>(), false};
    if (j.is_object()) {
        // An entry-list source is counted by its object, so two entries of the same name pass as a
        // single key, with the last value as content.
        if (j.size() != 1) return fail(error("invalid value: map, expected map with a single key"));
        auto it = j.cbegin();
        // The caller reads the content like any other value. After the plain string form the
        // cursor stays empty, and a read would fail.
        current_ = &it.value();
        return VariantHead{it.key(), true};
    }
    return fail(error(type_message(j, "string or map")));
}

// The content was the single member's value; nothing remains to close.
Result<void> JsonValueSource::end_variant() {
    return {};
}

// Drops one pointer whatever the size of the value: a skipped container is never opened, so it
// leaves no frame behind.
Result<void> JsonValueSource::skip() {
    auto v = take();
    if (!v) return fail(v.error());
    return {};
}

Result<nlohmann::json> JsonValueSource::read_json() {
    auto v = take();
    if (!v) return fail(v.error());
    return **v;
}

Result<std::unique_ptr<BufferedValue>> JsonValueSource::buffer() {
    auto v = take();
    if (!v) return fail(v.error());
    if (entries_ && *v == owned_.get())
        return std::unique_ptr<BufferedValue>(std::make_unique<BufferedEntries>(*entries_));
    return std::unique_ptr<BufferedValue>(std::make_unique<BufferedJsonValue>(**v));
}

// Uses up the value as a failed read does, leaving the cursor empty.
Error JsonValueSource::invalid_type(std::string_view expected) {
    if (current_ == nullptr) return error("no value to read");
    const nlohmann::json* v = current_;
    current_ = nullptr;
    return error(type_message(*v, expected));
}

Error JsonValueSource::error(std::string message) {
    Error e(std::move(message));
    // The path is the one at the moment of the call, so a reader has to push its key or index
    // before the read that may fail.
    e.path = path();
    return e;
}

}  // namespace kelm::core
