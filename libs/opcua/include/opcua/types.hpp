// The OPC UA built-in types as values: what the binary codec reads and
// writes. Null and empty are kept apart where the wire keeps them apart
// (a String or ByteString of length -1 is null), so that every decoded value
// encodes back to the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelm::opcua {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

// Opaque node identifiers are byte strings.
struct Opaque {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Opaque&) const = default;
};

struct NodeId {
    std::uint16_t namespace_index = 0;
    std::variant<std::uint32_t, std::string, Guid, Opaque> identifier = std::uint32_t{0};
    bool operator==(const NodeId&) const = default;
    bool is_null() const;
};

// A value-semantic box for the recursive members (a Variant inside a
// DataValue inside a Variant ...).
template <class T>
class Box {
public:
    Box() : ptr_(std::make_unique<T>()) {}
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
    Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    bool operator==(const Box& other) const { return *ptr_ == *other.ptr_; }

private:
    std::unique_ptr<T> ptr_;
};

// String: absent means null (length -1), distinct from "".
struct UaString {
    std::optional<std::string> text;
    UaString() = default;
    UaString(std::string value) : text(std::move(value)) {}    // NOLINT: implicit on purpose
    UaString(const char* value) : text(std::string(value)) {}  // NOLINT: implicit on purpose
    bool operator==(const UaString&) const = default;
    std::string str() const { return text.value_or(std::string()); }
};

struct ByteString {
    std::optional<std::vector<std::uint8_t>> bytes;
    bool operator==(const ByteString&) const = default;
};

struct XmlElement {
    std::optional<std::string> text;
    bool operator==(const XmlElement&) const = default;
};

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
struct DateTime {
    std::int64_t ticks = 0;
    bool operator==(const DateTime&) const = default;
    static DateTime from_unix_millis(std::int64_t millis);
    // The system clock now, to the millisecond.
    static DateTime now();
    // Milliseconds since 1970; 0 and the minimum encode "no time" on the wire.
    std::int64_t unix_millis() const;
    // Whole seconds since 1970 (rounded down) and the 100 ns ticks past them
    // as nanoseconds: the time as sent, not cut to the millisecond.
    struct UnixTime {
        std::int64_t seconds = 0;
        std::uint32_t nanos = 0;
    };
    UnixTime unix_time() const;
};

struct StatusCode {
    std::uint32_t code = 0;
    bool operator==(const StatusCode&) const = default;
    bool is_bad() const { return (code & 0x80000000u) != 0; }
    bool is_uncertain() const { return (code & 0xC0000000u) == 0x40000000u; }
    bool is_good() const { return (code & 0xC0000000u) == 0; }
};

struct ExpandedNodeId {
    NodeId node_id;
    std::optional<std::string> namespace_uri;
    std::optional<std::uint32_t> server_index;
    bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
    std::uint16_t namespace_index = 0;
    UaString name;
    bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
    std::optional<std::string> locale;
    std::optional<std::string> text;
    bool operator==(const LocalizedText&) const = default;
};

// The body stays encoded: the service layer decodes the types it knows.
struct ExtensionObject {
    enum class Encoding : std::uint8_t { none = 0, binary = 1, xml = 2 };
    NodeId type_id;
    Encoding encoding = Encoding::none;
    std::vector<std::uint8_t> body;
    bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
    std::optional<std::int32_t> symbolic_id;
    std::optional<std::int32_t> namespace_uri;
    std::optional<std::int32_t> locale;
    std::optional<std::int32_t> localized_text;
    std::optional<std::string> additional_info;
    std::optional<StatusCode> inner_status;
    std::optional<Box<DiagnosticInfo>> inner_diagnostic;
    bool operator==(const DiagnosticInfo&) const = default;
};

struct DataValue;
struct Variant;

// The built-in type ids (the Variant's type byte).
enum class BuiltinType : std::uint8_t {
    null = 0,
    boolean = 1,
    sbyte = 2,
    byte = 3,
    int16 = 4,
    uint16 = 5,
    int32 = 6,
    uint32 = 7,
    int64 = 8,
    uint64 = 9,
    float_ = 10,
    double_ = 11,
    string = 12,
    date_time = 13,
    guid = 14,
    byte_string = 15,
    xml_element = 16,
    node_id = 17,
    expanded_node_id = 18,
    status_code = 19,
    qualified_name = 20,
    localized_text = 21,
    extension_object = 22,
    data_value = 23,
    variant = 24,
    diagnostic_info = 25,
};

const char* builtin_type_name(BuiltinType type);

// One element of a Variant; the alternative's index + 1 is its BuiltinType.
using Scalar = std::variant<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                            std::int64_t, std::uint64_t, float, double, UaString, DateTime, Guid, ByteString,
                            XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName, LocalizedText,
                            ExtensionObject, Box<DataValue>, Box<Variant>, Box<DiagnosticInfo>>;

inline BuiltinType scalar_type(const Scalar& s) {
    return static_cast<BuiltinType>(s.index() + 1);
}

struct Variant {
    BuiltinType type = BuiltinType::null;
    bool is_array = false;
    // One element for a scalar; any number for an array.
    std::vector<Scalar> values;
    // Only for arrays with dimensions on the wire.
    std::optional<std::vector<std::int32_t>> dimensions;
    bool operator==(const Variant&) const;

    Variant() = default;
    static Variant scalar(Scalar value);
    static Variant array(BuiltinType type, std::vector<Scalar> values);
    bool is_null() const { return type == BuiltinType::null; }
};

struct DataValue {
    std::optional<Variant> value;
    std::optional<StatusCode> status;
    std::optional<DateTime> source_timestamp;
    std::optional<std::uint16_t> source_picoseconds;
    std::optional<DateTime> server_timestamp;
    std::optional<std::uint16_t> server_picoseconds;
    bool operator==(const DataValue&) const = default;
};

}  // namespace kelm::opcua
