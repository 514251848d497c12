/*
 * Walks a yaml-cpp tree as a pull cursor: current_ holds the one value ready to be read, and
 * frames_ the open maps and sequences around it. begin_map and begin_seq push a frame; next_key
 * and next_element advance it and place the next value in current_. Reads remove that value
 * through take(), so it can be read once, while peek and tag leave it in place. inspect() decides
 * the kind, and errors take their position from a node and their path from path().
 */
#include "core/yaml_source.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace kelm::core {

namespace {

// A value set aside for later. Each open() calls the stored function, which builds a new source at
// the start of the value, so it can be read more than once.
class BufferedYaml : public BufferedValue {
public:
    using Opener = std::function<std::unique_ptr<ValueSource>()>;
    explicit BufferedYaml(Opener open) : open_(std::move(open)) {}
    std::unique_ptr<ValueSource> open() const override { return open_(); }

private:
    Opener open_;
};

// -1 is also the parent column given to a root, so a node without a mark is treated like a value
// without a parent.
int column_of(const YAML::Node& node) {
    const YAML::Mark m = node.Mark();
    return m.is_null() ? -1 : m.column;
}

}  // namespace

// `container` stays beside the iterators because next_element needs its column and end_seq_early
// its size and position. `index` counts the entries handed out, and `it` rests on the latest of
// them until the next call.
struct YamlSource::Frame {
    YAML::Node container;
    YAML::const_iterator it;
    YAML::const_iterator end;
    std::size_t index = 0;
    bool is_map = false;
};

YamlSource::YamlSource(const YamlDoc& doc) : YamlSource(doc.root(), doc.text()) {}

// The root is the first value to read and has no parent, hence column -1. last_ starts there too,
// so an error has a position from the beginning.
YamlSource::YamlSource(YAML::Node root, std::shared_ptr<const YamlText> text)
    : text_(std::move(text)), current_(Item{root, -1, false}), last_(root) {}

// yaml-cpp's Node assignment rewrites the node it refers to instead of
// rebinding the handle, so handles are only ever constructed, never assigned.
void YamlSource::set_current(Item item) {
    current_.reset();
    // emplace constructs a new handle, whereas assigning to a filled optional would go through
    // Node's assignment and write into the tree.
    current_.emplace(std::move(item));
}

void YamlSource::remember(const YAML::Node& node) {
    last_.reset();
    last_.emplace(node);
}

YamlSource::YamlSource(Item item, std::shared_ptr<const YamlText> text, std::vector<Step> path)
    : text_(std::move(text)), current_(item), last_(item.node) {
    set_path(std::move(path));
}

// Defined here because destroying frames_ needs the complete Frame, which the header only
// declares.
YamlSource::~YamlSource() = default;

// Empties the cursor even if the caller then finds the wrong kind, so a failed read is not
// repeated on the same value. The node goes to last_, which lets a later error() still point at
// it.
Result<YamlSource::Item> YamlSource::take() {
    if (!current_) return fail(error("no value to read"));
    Item item = std::move(*current_);
    current_.reset();
    remember(item.node);
    return item;
}

Result<YamlValue> YamlSource::inspect(const Item& item) const {
    auto v = inspect_yaml(item.node, text_.get(), item.parent_column);
    if (!v) {
        Error e = std::move(v.error());
        e.path = path();
        return fail(std::move(e));
    }
    // begin_variant puts the same node back as content after using its tag as the word. Without
    // this reset the tag would show up again, and read_json would refuse the content.
    if (item.untagged) v->tag.reset();
    return v;
}

Error YamlSource::error_at(const YAML::Node& node, std::string message) const {
    Error e(std::move(message) + yaml_position(node));
    e.path = path();
    return e;
}

Error YamlSource::type_error(const Item& item, const YamlValue& value, std::string_view expected) const {
    return error_at(item.node, fmt::format("invalid type: {}, expected {}", describe_yaml(item.node, value), expected));
}

Result<ValueKind> YamlSource::peek() {
    if (!current_) return fail(error("no value to read"));
    auto v = inspect(*current_);
    if (!v) return fail(std::move(v.error()));
    return v->kind;
}

// A value that fails inspection yields no tag here; the reason comes out of the next peek or read,
// which inspects it again.
std::optional<std::string> YamlSource::tag() {
    if (!current_) return std::nullopt;
    auto v = inspect(*current_);
    if (!v) return std::nullopt;
    return v->tag;
}

Result<void> YamlSource::read_null(std::string_view expected) {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    auto v = inspect(*item);
    if (!v) return fail(std::move(v.error()));
    if (v->kind != ValueKind::null) return fail(type_error(*item, *v, expected));
    return {};
}

Result<bool> YamlSource::read_bool(std::string_view expected) {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    auto v = inspect(*item);
    if (!v) return fail(std::move(v.error()));
    if (v->kind != ValueKind::boolean) return fail(type_error(*item, *v, expected));
    return v->scalar.boolean;
}

Result<Number> YamlSource::read_number(std::string_view expected) {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    auto v = inspect(*item);
    if (!v) return fail(std::move(v.error()));
    if (v->kind != ValueKind::integer && v->kind != ValueKind::floating) return fail(type_error(*item, *v, expected));
    if (v->scalar.out_of_range) {
        // Rounding it to a float would silently change the number written.
        return fail(error_at(item->node,
                             fmt::format("invalid value: {}, expected {}", describe_yaml(item->node, *v), expected)));
    }
    return v->scalar.number;
}

Result<std::string> YamlSource::read_string(std::string_view expected) {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    auto v = inspect(*item);
    if (!v) return fail(std::move(v.error()));
    if (v->kind != ValueKind::string) return fail(type_error(*item, *v, expected));
    // Quotes and escapes are already resolved by yaml-cpp, so "123" in quotes and `!!str 123` both
    // give the text 123.
    return item->node.Scalar();
}

Result<void> YamlSource::begin_map(std::string_view expected) {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    auto v = inspect(*item);
    if (!v) return fail(std::move(v.error()));
    if (v->kind != ValueKind::map) return fail(type_error(*item, *v, expected));
    const YAML::Node& n = item->node;
    frames_.push_back(Frame{n, n.begin(), n.end(), 0, true});
    return {};
}

Result<std::optional<std::string>> YamlSource::next_key() {
    if (frames_.empty() || !frames_.back().is_map) return fail(error("no open map"));
    Frame& f = frames_.back();
    // The step happens at the start of the following call, so the first entry is not missed. With
    // keys a and b, call one gives a without moving, call two moves to b, and call three moves to
    // the end.
    if (f.index > 0) ++f.it;
    if (f.it == f.end) {
        // Reaching the end closes the map by itself, and the enclosing frame is on top again. An
        // unread last value is dropped, so that it cannot be taken for a value of the outer
        // container.
        frames_.pop_back();
        current_.reset();
        return std::optional<std::string>{};
    }
    ++f.index;
    YAML::Node key = f.it->first;
    remember(key);
    Item key_item{key, kYamlSameLineOnly, false};
    auto v = inspect(key_item);
    if (!v) return fail(std::move(v.error()));
    // Only the kind is checked: `1: a` is refused, `'1': a` passes, and an application tag on a
    // text key is ignored.
    if (v->kind != ValueKind::string) return fail(type_error(key_item, *v, "a string"));
    set_current(Item{f.it->second, column_of(key), false});
    return std::optional<std::string>{key.Scalar()};
}

Result<void> YamlSource::begin_seq(std::string_view expected) {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    auto v = inspect(*item);
    if (!v) return fail(std::move(v.error()));
    if (v->kind != ValueKind::sequence) return fail(type_error(*item, *v, expected));
    const YAML::Node& n = item->node;
    frames_.push_back(Frame{n, n.begin(), n.end(), 0, false});
    return {};
}

Result<bool> YamlSource::next_element() {
    if (frames_.empty() || frames_.back().is_map) return fail(error("no open sequence"));
    Frame& f = frames_.back();
    if (f.index > 0) ++f.it;
    if (f.it == f.end) {
        frames_.pop_back();
        current_.reset();
        return false;
    }
    ++f.index;
    set_current(Item{*f.it, column_of(f.container), false});
    return true;
}

Result<void> YamlSource::end_seq_early(std::size_t /*count*/) {
    if (frames_.empty() || frames_.back().is_map) return fail(error("no open sequence"));
    // A copy, because the frame is popped before its container is used for the size and the error;
    // a reference would dangle.
    const Frame f = frames_.back();
    frames_.pop_back();
    current_.reset();
    const std::size_t length = f.container.size();
    // With [1, 2, 3] and two elements handed out, 2 < 3 gives "invalid length 3". The check relies
    // on the frame's own count and not on the argument, and the sequence is closed in either case.
    if (f.index < length) {
        return fail(error_at(f.container, fmt::format("invalid length {}, expected fewer elements in array", length)));
    }
    return {};
}

Result<VariantHead> YamlSource::begin_variant(std::string_view expected) {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    auto v = inspect(*item);
    if (!v) return fail(std::move(v.error()));
    // The tag goes first, so `!t x` yields the word t with content x, and not the word x.
    if (v->tag) {
        const std::string& t = *v->tag;
        std::string word = (t.size() > 1 && t.front() == '!') ? t.substr(1) : t;
        // The same node becomes the content, marked so that its tag is not seen a second time.
        set_current(Item{item->node, item->parent_column, true});
        return VariantHead{std::move(word), true, true};
    }
    // Nothing is put back, so the cursor stays empty and a read of content would fail with "no
    // value to read".
    if (v->kind == ValueKind::string) return VariantHead{item->node.Scalar(), false};
    if (v->kind == ValueKind::map) {
        // An empty map is refused here as well as one with two or more entries.
        if (item->node.size() != 1) {
            return fail(error_at(item->node, "invalid value: map, expected map with a single key"));
        }
        auto it = item->node.begin();
        Item key_item{it->first, kYamlSameLineOnly, false};
        auto kv = inspect(key_item);
        if (!kv) return fail(std::move(kv.error()));
        if (kv->kind != ValueKind::string) return fail(type_error(key_item, *kv, "a string"));
        set_current(Item{it->second, column_of(it->first), false});
        return VariantHead{it->first.Scalar(), true};
    }
    return fail(type_error(*item, *v, expected));
}

// The content was the tagged value or the single entry's value; nothing
// remains to close.
Result<void> YamlSource::end_variant() {
    return {};
}

Result<void> YamlSource::skip() {
    // Dropping the handle is enough even for a nested value, since no frame has been opened for
    // it.
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    return {};
}

// Recurses over the nodes without touching frames_ or the path, so an error deep inside names the
// inner node's position but the path of the outermost value.
Result<nlohmann::json> YamlSource::to_json(const Item& item) const {
    const YAML::Node& node = item.node;
    auto v = inspect(item);
    if (!v) return fail(std::move(v.error()));
    if (v->tag) return fail(error_at(node, "invalid type: enum, expected any valid JSON value"));
    switch (v->kind) {
        case ValueKind::null: return nlohmann::json(nullptr);
        case ValueKind::boolean: return nlohmann::json(v->scalar.boolean);
        case ValueKind::integer:
        case ValueKind::floating: {
            const Number& n = v->scalar.number;
            switch (n.kind) {
                case Number::Kind::i64: return nlohmann::json(n.i);
                case Number::Kind::u64: return nlohmann::json(n.u);
                case Number::Kind::f64: return nlohmann::json(n.f);
            }
            return nlohmann::json(nullptr);
        }
        case ValueKind::string: return nlohmann::json(node.Scalar());
        case ValueKind::sequence: {
            nlohmann::json out = nlohmann::json::array();
            const int column = column_of(node);
            for (auto it = node.begin(); it != node.end(); ++it) {
                auto element = to_json(Item{*it, column, false});
                if (!element) return element;
                out.push_back(std::move(*element));
            }
            return out;
        }
        case ValueKind::map: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = node.begin(); it != node.end(); ++it) {
                auto k = inspect(Item{it->first, kYamlSameLineOnly, false});
                if (!k) return fail(std::move(k.error()));
                if (k->kind != ValueKind::string) {
                    return fail(type_error(Item{it->first, kYamlSameLineOnly, false}, *k, "a string"));
                }
                auto value = to_json(Item{it->second, column_of(it->first), false});
                if (!value) return value;
                // Indexing overwrites, so for `d: 1` followed by `d: 2` the result holds 2.
                out[it->first.Scalar()] = std::move(*value);
            }
            return out;
        }
    }
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> YamlSource::read_json() {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    return to_json(*item);
}

Result<std::unique_ptr<BufferedValue>> YamlSource::buffer() {
    auto item = take();
    if (!item) return fail(std::move(item.error()));
    // The function captures copies of the item and the text pointer, not `this`, so the buffered
    // value may outlive this source.
    auto text = text_;
    Item kept = *item;
    // As in the other front ends, paths of a reopened value start at that
    // value; the record reader puts the outer path in front.
    return std::unique_ptr<BufferedValue>(std::make_unique<BufferedYaml>(
        [kept, text] { return std::unique_ptr<ValueSource>(new YamlSource(kept, text, {})); }));
}

Error YamlSource::invalid_type(std::string_view expected) {
    auto item = take();
    if (!item) return item.error();
    auto v = inspect(*item);
    // A value that cannot be typed at all, such as `!!int abc`, reports that error in place of the
    // requested one.
    if (!v) return v.error();
    return type_error(*item, *v, expected);
}

Error YamlSource::error(std::string message) {
    // Prefers the value still waiting to be read; once it has been taken, the node touched last
    // gives the position.
    if (current_) return error_at(current_->node, std::move(message));
    if (last_) return error_at(*last_, std::move(message));
    Error e(std::move(message));
    e.path = path();
    return e;
}

}  // namespace kelm::core
