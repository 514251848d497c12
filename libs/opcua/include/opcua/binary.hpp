// UA Binary encoding of the built-in types: little-endian, strings and
// arrays prefixed with an Int32 length where -1 means null.
//
// The decoder never trusts a length: an array or string longer than the
// bytes left is refused before anything is allocated, and nesting of
// Variants, DataValues and DiagnosticInfos is bounded, as is the total count
// of array elements in one message, so a hostile message cannot exhaust
// memory or the stack. Errors are sticky: after the first
// failure every read returns a default value and `status()` names the cause.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "opcua/status.hpp"
#include "opcua/types.hpp"

namespace kelm::opcua {

class Encoder {
public:
    void boolean(bool v) { byte(v ? 1 : 0); }
    void sbyte(std::int8_t v) { byte(static_cast<std::uint8_t>(v)); }
    void byte(std::uint8_t v) { out_.push_back(v); }
    void int16(std::int16_t v) { uint16(static_cast<std::uint16_t>(v)); }
    void uint16(std::uint16_t v);
    void int32(std::int32_t v) { uint32(static_cast<std::uint32_t>(v)); }
    void uint32(std::uint32_t v);
    void int64(std::int64_t v) { uint64(static_cast<std::uint64_t>(v)); }
    void uint64(std::uint64_t v);
    void float32(float v);
    void float64(double v);
    void string(const UaString& v) { optional_text(v.text); }
    void string(std::string_view v);
    void optional_text(const std::optional<std::string>& v);
    void date_time(DateTime v) { int64(v.ticks); }
    void guid(const Guid& v);
    void byte_string(const ByteString& v);
    void byte_string(std::span<const std::uint8_t> v);
    void xml_element(const XmlElement& v) { optional_text(v.text); }
    void node_id(const NodeId& v);
    void expanded_node_id(const ExpandedNodeId& v);
    void status_code(StatusCode v) { uint32(v.code); }
    void qualified_name(const QualifiedName& v);
    void localized_text(const LocalizedText& v);
    void extension_object(const ExtensionObject& v);
    void data_value(const DataValue& v);
    void variant(const Variant& v);
    void diagnostic_info(const DiagnosticInfo& v);
    void scalar(const Scalar& v);
    void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    // Array of a structure: the Int32 count, then each element.
    template <class T, class F>
    void array(const std::vector<T>& items, F&& write_one) {
        int32(static_cast<std::int32_t>(items.size()));
        for (const auto& item : items) write_one(*this, item);
    }

    std::vector<std::uint8_t>& bytes() { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }
    std::size_t size() const { return out_.size(); }
    // Overwrites 4 bytes at `offset` (message sizes written after the body).
    void patch_uint32(std::size_t offset, std::uint32_t v);

private:
    std::vector<std::uint8_t> out_;
};

// Values one Decoder reads in total: every array element, and every Variant,
// DataValue and DiagnosticInfo read inside another besides (each a heap
// object of 130-230 bytes that one or two bytes of a message can ask for,
// nested or in arrays), so the message's size alone is no bound.
inline constexpr std::size_t kMaxArrayElements = 1'000'000;

class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> bytes, std::size_t max_array_elements = kMaxArrayElements)
        : data_(bytes), elements_left_(max_array_elements) {}

    bool ok() const { return status_.code == 0; }
    StatusCode status() const { return status_; }
    const std::string& error() const { return error_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    // Marks the input bad with the decoding error and a reason.
    void fail(std::string reason, StatusCode code = status::BadDecodingError);

    bool boolean() { return byte() != 0; }
    std::int8_t sbyte() { return static_cast<std::int8_t>(byte()); }
    std::uint8_t byte();
    std::int16_t int16() { return static_cast<std::int16_t>(uint16()); }
    std::uint16_t uint16();
    std::int32_t int32() { return static_cast<std::int32_t>(uint32()); }
    std::uint32_t uint32();
    std::int64_t int64() { return static_cast<std::int64_t>(uint64()); }
    std::uint64_t uint64();
    float float32();
    double float64();
    UaString string() {
        UaString s;
        s.text = optional_text();
        return s;
    }
    std::optional<std::string> optional_text();
    DateTime date_time() { return DateTime{int64()}; }
    Guid guid();
    ByteString byte_string();
    XmlElement xml_element() { return XmlElement{optional_text()}; }
    NodeId node_id();
    ExpandedNodeId expanded_node_id();
    StatusCode status_code() { return StatusCode{uint32()}; }
    QualifiedName qualified_name();
    LocalizedText localized_text();
    ExtensionObject extension_object();
    DataValue data_value();
    Variant variant();
    DiagnosticInfo diagnostic_info();
    Scalar scalar(BuiltinType type);
    std::span<const std::uint8_t> raw(std::size_t count);

    // A decoder for bytes carried inside this message (an ExtensionObject's
    // body), spending what is left of this one's budget and depth; hand
    // its budget back with take_budget_of once done, so the message as a
    // whole stays within its bound.
    Decoder nested(std::span<const std::uint8_t> bytes) const {
        Decoder inner(bytes, elements_left_);
        inner.depth_ = depth_;
        return inner;
    }
    void take_budget_of(const Decoder& inner) { elements_left_ = std::min(elements_left_, inner.elements_left_); }

    // The element count of an array whose elements take at least
    // `min_element_size` bytes each; -1 (null) reads as 0. A count the
    // remaining bytes cannot hold, or past the elements left of this
    // Decoder's budget, fails here, before the caller reserves.
    std::size_t array_length(std::size_t min_element_size = 1);
    // Spends `count` of the budget; false (and the input failed) past it.
    bool spend_values(std::size_t count);

    template <class T, class F>
    std::vector<T> array(F&& read_one, std::size_t min_element_size = 1) {
        std::vector<T> items;
        const std::size_t count = array_length(min_element_size);
        items.reserve(count);
        for (std::size_t i = 0; i < count && ok(); ++i) items.push_back(read_one(*this));
        return items;
    }

private:
    bool need(std::size_t count);
    // A length checked against the remaining bytes only (strings, byte strings).
    std::size_t checked_length(std::size_t min_element_size);

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::size_t elements_left_;
    int depth_ = 0;
    StatusCode status_{};
    std::string error_;
};

// The deepest nesting of Variants, DataValues and DiagnosticInfos read.
inline constexpr int kMaxNestingDepth = 32;

}  // namespace kelm::opcua
