// Values the JSON text reader hands out for reading more than once (untagged
// choices, choices tagged by a member). The value is parsed once into a JSON
// value; each opening reads it through the JSON value front end, and its
// errors get the text position where the value ended. Paths inside an opened
// value start at that value; the record reader puts the outer path in front.
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_value_source.hpp"

namespace kelm::core {

namespace {

// Forwards to a cursor over the buffered value and finishes its errors as
// the text reader's own: position suffix, and the path kept on this source.
class PositionedSource : public ValueSource {
public:
    PositionedSource(std::shared_ptr<const nlohmann::json> value, std::string suffix)
        : value_(std::move(value)), inner_(std::make_unique<JsonValueSource>(*value_)), suffix_(std::move(suffix)) {}

    Result<ValueKind> peek() override { return finish(inner_->peek()); }
    Result<void> read_null(std::string_view expected) override { return finish(inner_->read_null(expected)); }
    Result<bool> read_bool(std::string_view expected) override { return finish(inner_->read_bool(expected)); }
    Result<Number> read_number(std::string_view expected) override { return finish(inner_->read_number(expected)); }
    Result<std::string> read_string(std::string_view expected) override {
        return finish(inner_->read_string(expected));
    }
    Result<void> begin_map(std::string_view expected) override { return finish(inner_->begin_map(expected)); }
    Result<std::optional<std::string>> next_key() override { return finish(inner_->next_key()); }
    Result<std::optional<std::string_view>> next_key_view(std::string& scratch) override {
        return finish(inner_->next_key_view(scratch));
    }
    Result<void> begin_seq(std::string_view expected) override { return finish(inner_->begin_seq(expected)); }
    Result<bool> next_element() override { return finish(inner_->next_element()); }
    Result<void> end_seq_early(std::size_t count) override { return finish(inner_->end_seq_early(count)); }
    Result<VariantHead> begin_variant(std::string_view expected) override {
        return finish(inner_->begin_variant(expected));
    }
    Result<void> end_variant() override { return finish(inner_->end_variant()); }
    Result<void> skip() override { return finish(inner_->skip()); }
    Result<nlohmann::json> read_json() override { return finish(inner_->read_json()); }
    Result<std::unique_ptr<BufferedValue>> buffer() override;
    Error invalid_type(std::string_view expected) override { return finish_error(inner_->invalid_type(expected)); }
    Error error(std::string message) override { return finish_error(inner_->error(std::move(message))); }

private:
    Error finish_error(Error e) const {
        e.message += suffix_;
        e.path = path();
        return e;
    }
    template <class T>
    Result<T> finish(Result<T> r) const {
        if (!r) return fail(finish_error(std::move(r.error())));
        return r;
    }

    std::shared_ptr<const nlohmann::json> value_;
    std::unique_ptr<ValueSource> inner_;
    std::string suffix_;
};

class TextBufferedValue : public BufferedValue {
public:
    TextBufferedValue(std::shared_ptr<const nlohmann::json> value, std::string suffix)
        : value_(std::move(value)), suffix_(std::move(suffix)) {}

    std::unique_ptr<ValueSource> open() const override { return std::make_unique<PositionedSource>(value_, suffix_); }

private:
    std::shared_ptr<const nlohmann::json> value_;
    std::string suffix_;
};

Result<std::unique_ptr<BufferedValue>> PositionedSource::buffer() {
    // A value inside the buffered one: read it out and buffer it the same
    // way, with the same text position.
    auto v = inner_->read_json();
    if (!v) return fail(finish_error(std::move(v.error())));
    return std::unique_ptr<BufferedValue>(
        std::make_unique<TextBufferedValue>(std::make_shared<const nlohmann::json>(std::move(*v)), suffix_));
}

}  // namespace

Result<std::unique_ptr<BufferedValue>> JsonTextSource::buffer() {
    auto v = read_json();
    if (!v) return fail(std::move(v.error()));
    return std::unique_ptr<BufferedValue>(std::make_unique<TextBufferedValue>(
        std::make_shared<const nlohmann::json>(std::move(*v)), position_suffix(pos_)));
}

}  // namespace kelm::core
