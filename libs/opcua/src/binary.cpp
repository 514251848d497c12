/*
 * Turns OPC UA values into their little-endian binary form and back. Encoder appends to one
 * growing buffer, and its larger writers are built from the small ones; Decoder moves a cursor
 * over a received message with readers that mirror them, so a change of field order has to be made
 * on both sides. Decoding reports trouble through stored state: the first failure is kept, the
 * cursor jumps to the end, and later reads give zeros or empty values, so a result counts only
 * while ok() holds. Lengths sent by the peer are checked against the bytes left, array elements
 * and nested values also against a budget for the whole message, and nesting against a fixed
 * depth.
 */
#include "opcua/binary.hpp"

#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace kelm::opcua {

// ---------------------------------------------------------------- types

bool NodeId::is_null() const {
    // Only namespace 0 has null ids. Number 0 in namespace 1 is an ordinary id, as is an empty
    // string there.
    if (namespace_index != 0) return false;
    if (const auto* n = std::get_if<std::uint32_t>(&identifier)) return *n == 0;
    if (const auto* s = std::get_if<std::string>(&identifier)) return s->empty();
    if (const auto* g = std::get_if<Guid>(&identifier)) return *g == Guid{};
    return std::get<Opaque>(identifier).bytes.empty();
}

namespace {
// Ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
}  // namespace

// Ticks are 100 nanoseconds long, so a millisecond is 10000 of them: from_unix_millis(1) gives
// 116444736000010000.
DateTime DateTime::from_unix_millis(std::int64_t millis) {
    return DateTime{kUnixEpochTicks + millis * 10000};
}

DateTime DateTime::now() {
    return from_unix_millis(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::int64_t DateTime::unix_millis() const {
    // Wide, as a peer may send any 64 bits: below the epoch's offset from
    // the minimum the difference would overflow. The quotient always fits.
    return static_cast<std::int64_t>((static_cast<__int128>(ticks) - kUnixEpochTicks) / 10000);
}

// Splits the time into whole seconds and nanoseconds, with the nanoseconds never negative, also
// before 1970. Unlike unix_millis, which truncates towards zero, the seconds are rounded down.
DateTime::UnixTime DateTime::unix_time() const {
    const __int128 since = static_cast<__int128>(ticks) - kUnixEpochTicks;
    __int128 seconds = since / 10'000'000;
    __int128 rest = since % 10'000'000;
    // Division in C++ truncates towards zero, so a time before 1970 can leave a negative rest. One
    // tick before the epoch gives seconds 0 and rest -1, which becomes seconds -1 and rest
    // 9999999, or 999999900 nanoseconds.
    if (rest < 0) {
        rest += 10'000'000;
        seconds -= 1;
    }
    return {static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest * 100)};
}

// Compares member by member, so a scalar differs from an array holding that one value, and a
// Variant with a NaN in it is not equal to itself.
bool Variant::operator==(const Variant&) const = default;

Variant Variant::scalar(Scalar value) {
    Variant v;
    // The type is taken from the value, so it must be read before the value is moved away on the
    // next line.
    v.type = scalar_type(value);
    v.values.push_back(std::move(value));
    return v;
}

// The type is passed in because an empty array has no element to tell it. Every value must be of
// that type: the encoder writes the type once in front but writes each element by what it really
// holds, so a mixture would be unreadable at the other end.
Variant Variant::array(BuiltinType type, std::vector<Scalar> values) {
    Variant v;
    v.type = type;
    v.is_array = true;
    v.values = std::move(values);
    return v;
}

// The position in the table is the type's number, from 0 for Null to 25 for DiagnosticInfo, so the
// order must not change. A number past the end, such as 26, gives "Unknown" and does not read
// outside the table.
const char* builtin_type_name(BuiltinType type) {
    static constexpr const char* kNames[] = {
        "Null",          "Boolean",         "SByte",      "Byte",    "Int16",          "UInt16",     "Int32",
        "UInt32",        "Int64",           "UInt64",     "Float",   "Double",         "String",     "DateTime",
        "Guid",          "ByteString",      "XmlElement", "NodeId",  "ExpandedNodeId", "StatusCode", "QualifiedName",
        "LocalizedText", "ExtensionObject", "DataValue",  "Variant", "DiagnosticInfo"};
    const auto index = static_cast<std::size_t>(type);
    return index < std::size(kNames) ? kNames[index] : "Unknown";
}

// ---------------------------------------------------------------- encoder

void Encoder::uint16(std::uint16_t v) {
    // Lowest byte first, as in all the integer writers: 0x1234 goes out as 34 12. Shifting instead
    // of copying memory gives the same bytes whatever the byte order of the host.
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Encoder::uint32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::uint64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::float32(float v) {
    // The bit pattern goes through the integer writer, which settles the byte order and keeps NaN
    // payloads and negative zero as they are.
    uint32(std::bit_cast<std::uint32_t>(v));
}

void Encoder::float64(double v) {
    uint64(std::bit_cast<std::uint64_t>(v));
}

void Encoder::string(std::string_view v) {
    int32(static_cast<std::int32_t>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
}

// Length -1 stands for a missing text and length 0 for an empty one. The two stay distinct on the
// wire, and Decoder::optional_text tells them apart again.
void Encoder::optional_text(const std::optional<std::string>& v) {
    if (!v) {
        int32(-1);
        return;
    }
    string(std::string_view(*v));
}

// The first three fields are integers and go out lowest byte first; the last eight bytes are
// copied in the order they are held.
void Encoder::guid(const Guid& v) {
    uint32(v.data1);
    uint16(v.data2);
    uint16(v.data3);
    raw(v.data4);
}

void Encoder::byte_string(const ByteString& v) {
    if (!v.bytes) {
        int32(-1);
        return;
    }
    byte_string(std::span<const std::uint8_t>(*v.bytes));
}

void Encoder::byte_string(std::span<const std::uint8_t> v) {
    int32(static_cast<std::int32_t>(v.size()));
    raw(v);
}

namespace {

// NodeId encoding bytes; ExpandedNodeId adds the two flags.
constexpr std::uint8_t kTwoByte = 0x00;
constexpr std::uint8_t kFourByte = 0x01;
constexpr std::uint8_t kNumeric = 0x02;
constexpr std::uint8_t kStringId = 0x03;
constexpr std::uint8_t kGuidId = 0x04;
constexpr std::uint8_t kOpaqueId = 0x05;
// These flags lie above the six bits that hold the encoding number. That is why the decoder masks
// with 0x3F to get the number and with 0xC0 to find the flags.
constexpr std::uint8_t kServerIndexFlag = 0x40;
constexpr std::uint8_t kNamespaceUriFlag = 0x80;

// Picks the shortest form that holds a numeric id. Namespace 0 with id 85 takes two bytes, 00 55;
// namespace 2 with id 1000 takes four, 01 02 E8 03; namespace 2 with id 70000 no longer fits 16
// bits and takes seven, 02 02 00 70 11 01 00. The flags are 0 for a plain NodeId.
void write_node_id(Encoder& e, const NodeId& v, std::uint8_t flags) {
    if (const auto* n = std::get_if<std::uint32_t>(&v.identifier)) {
        if (v.namespace_index == 0 && *n <= 0xFF) {
            e.byte(kTwoByte | flags);
            e.byte(static_cast<std::uint8_t>(*n));
        } else if (v.namespace_index <= 0xFF && *n <= 0xFFFF) {
            e.byte(kFourByte | flags);
            e.byte(static_cast<std::uint8_t>(v.namespace_index));
            e.uint16(static_cast<std::uint16_t>(*n));
        } else {
            e.byte(kNumeric | flags);
            e.uint16(v.namespace_index);
            e.uint32(*n);
        }
    } else if (const auto* s = std::get_if<std::string>(&v.identifier)) {
        e.byte(kStringId | flags);
        e.uint16(v.namespace_index);
        e.string(std::string_view(*s));
    } else if (const auto* g = std::get_if<Guid>(&v.identifier)) {
        e.byte(kGuidId | flags);
        e.uint16(v.namespace_index);
        e.guid(*g);
    } else {
        e.byte(kOpaqueId | flags);
        e.uint16(v.namespace_index);
        e.byte_string(std::span<const std::uint8_t>(std::get<Opaque>(v.identifier).bytes));
    }
}

// Mask bits of DataValue, LocalizedText and DiagnosticInfo.
constexpr std::uint8_t kDvValue = 0x01;
// The bits say which fields are present, not in what order they follow: the picoseconds of the
// source come before the server's time although their bit is higher.
constexpr std::uint8_t kDvStatus = 0x02;
constexpr std::uint8_t kDvSourceTime = 0x04;
constexpr std::uint8_t kDvServerTime = 0x08;
constexpr std::uint8_t kDvSourcePico = 0x10;
constexpr std::uint8_t kDvServerPico = 0x20;
constexpr std::uint8_t kLtLocale = 0x01;
constexpr std::uint8_t kLtText = 0x02;
constexpr std::uint8_t kDiSymbolicId = 0x01;
constexpr std::uint8_t kDiNamespace = 0x02;
constexpr std::uint8_t kDiLocalizedText = 0x04;
constexpr std::uint8_t kDiLocale = 0x08;
constexpr std::uint8_t kDiAdditionalInfo = 0x10;
constexpr std::uint8_t kDiInnerStatus = 0x20;
constexpr std::uint8_t kDiInnerDiagnostic = 0x40;
// These two share the mask byte of a Variant with its type number, which must therefore fit in the
// low six bits.
constexpr std::uint8_t kVariantDimensions = 0x40;
constexpr std::uint8_t kVariantArray = 0x80;

}  // namespace

void Encoder::node_id(const NodeId& v) {
    write_node_id(*this, v, 0);
}

// The flags must be known before the id is written, since they share its first byte, while the
// fields they announce come after it, the URI ahead of the server index.
void Encoder::expanded_node_id(const ExpandedNodeId& v) {
    std::uint8_t flags = 0;
    if (v.namespace_uri) flags |= kNamespaceUriFlag;
    if (v.server_index) flags |= kServerIndexFlag;
    write_node_id(*this, v.node_id, flags);
    if (v.namespace_uri) string(std::string_view(*v.namespace_uri));
    if (v.server_index) uint32(*v.server_index);
}

void Encoder::qualified_name(const QualifiedName& v) {
    uint16(v.namespace_index);
    string(v.name);
}

void Encoder::localized_text(const LocalizedText& v) {
    // An empty locale or text still sets its bit and is written with length 0; only a missing one
    // leaves the bit clear.
    byte(static_cast<std::uint8_t>((v.locale ? kLtLocale : 0) | (v.text ? kLtText : 0)));
    if (v.locale) string(std::string_view(*v.locale));
    if (v.text) string(std::string_view(*v.text));
}

void Encoder::extension_object(const ExtensionObject& v) {
    node_id(v.type_id);
    byte(static_cast<std::uint8_t>(v.encoding));
    // With no body the length is left out too, so the object ends at its encoding byte. The
    // decoder relies on the same rule.
    if (v.encoding != ExtensionObject::Encoding::none) byte_string(std::span<const std::uint8_t>(v.body));
}

void Encoder::data_value(const DataValue& v) {
    std::uint8_t mask = 0;
    if (v.value) mask |= kDvValue;
    if (v.status) mask |= kDvStatus;
    if (v.source_timestamp) mask |= kDvSourceTime;
    if (v.server_timestamp) mask |= kDvServerTime;
    if (v.source_picoseconds) mask |= kDvSourcePico;
    if (v.server_picoseconds) mask |= kDvServerPico;
    byte(mask);
    if (v.value) variant(*v.value);
    if (v.status) status_code(*v.status);
    if (v.source_timestamp) date_time(*v.source_timestamp);
    // Each picosecond field follows its own timestamp, so this order is not that of the mask bits.
    // Swapping it with the server's timestamp would shift all that follows.
    if (v.source_picoseconds) uint16(*v.source_picoseconds);
    if (v.server_timestamp) date_time(*v.server_timestamp);
    if (v.server_picoseconds) uint16(*v.server_picoseconds);
}

void Encoder::variant(const Variant& v) {
    // One byte carries the type and both flags: an Int32 array with dimensions is 6 | 0x80 | 0x40,
    // or 0xC6. Dimensions on a scalar are not flagged, and the decoder would refuse them.
    std::uint8_t mask = static_cast<std::uint8_t>(v.type);
    if (v.is_array) mask |= kVariantArray;
    if (v.is_array && v.dimensions) mask |= kVariantDimensions;
    byte(mask);
    if (v.type == BuiltinType::null) return;
    if (v.is_array) {
        int32(static_cast<std::int32_t>(v.values.size()));
        for (const auto& item : v.values) scalar(item);
        // The dimensions come after the elements, as a length and that many Int32 values. Their
        // product has to equal the number of elements, or Decoder::variant rejects the value.
        if (v.dimensions) {
            int32(static_cast<std::int32_t>(v.dimensions->size()));
            for (auto d : *v.dimensions) int32(d);
        }
    } else if (!v.values.empty()) {
        scalar(v.values.front());
    }
}

void Encoder::diagnostic_info(const DiagnosticInfo& v) {
    std::uint8_t mask = 0;
    if (v.symbolic_id) mask |= kDiSymbolicId;
    if (v.namespace_uri) mask |= kDiNamespace;
    if (v.localized_text) mask |= kDiLocalizedText;
    if (v.locale) mask |= kDiLocale;
    if (v.additional_info) mask |= kDiAdditionalInfo;
    if (v.inner_status) mask |= kDiInnerStatus;
    if (v.inner_diagnostic) mask |= kDiInnerDiagnostic;
    byte(mask);
    if (v.symbolic_id) int32(*v.symbolic_id);
    if (v.namespace_uri) int32(*v.namespace_uri);
    // The locale goes before the localized text although its mask bit is the higher one;
    // diagnostic_info in the decoder reads them in this same order.
    if (v.locale) int32(*v.locale);
    if (v.localized_text) int32(*v.localized_text);
    if (v.additional_info) string(std::string_view(*v.additional_info));
    if (v.inner_status) status_code(*v.inner_status);
    // Recurses once for each inner level. One star opens the optional and the other the box that
    // holds the inner value.
    if (v.inner_diagnostic) diagnostic_info(**v.inner_diagnostic);
}

void Encoder::scalar(const Scalar& v) {
    // Chooses the writer by the exact type held, with no conversions, so a byte and a signed byte,
    // or a string and an XmlElement, cannot be mixed up. The final else takes whatever is left,
    // now the boxed DiagnosticInfo; a new alternative in Scalar needs a branch of its own ahead of
    // it.
    std::visit(
        [this](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>)
                boolean(x);
            else if constexpr (std::is_same_v<T, std::int8_t>)
                sbyte(x);
            else if constexpr (std::is_same_v<T, std::uint8_t>)
                byte(x);
            else if constexpr (std::is_same_v<T, std::int16_t>)
                int16(x);
            else if constexpr (std::is_same_v<T, std::uint16_t>)
                uint16(x);
            else if constexpr (std::is_same_v<T, std::int32_t>)
                int32(x);
            else if constexpr (std::is_same_v<T, std::uint32_t>)
                uint32(x);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                int64(x);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                uint64(x);
            else if constexpr (std::is_same_v<T, float>)
                float32(x);
            else if constexpr (std::is_same_v<T, double>)
                float64(x);
            else if constexpr (std::is_same_v<T, UaString>)
                string(x);
            else if constexpr (std::is_same_v<T, DateTime>)
                date_time(x);
            else if constexpr (std::is_same_v<T, Guid>)
                guid(x);
            else if constexpr (std::is_same_v<T, ByteString>)
                byte_string(x);
            else if constexpr (std::is_same_v<T, XmlElement>)
                xml_element(x);
            else if constexpr (std::is_same_v<T, NodeId>)
                node_id(x);
            else if constexpr (std::is_same_v<T, ExpandedNodeId>)
                expanded_node_id(x);
            else if constexpr (std::is_same_v<T, StatusCode>)
                status_code(x);
            else if constexpr (std::is_same_v<T, QualifiedName>)
                qualified_name(x);
            else if constexpr (std::is_same_v<T, LocalizedText>)
                localized_text(x);
            else if constexpr (std::is_same_v<T, ExtensionObject>)
                extension_object(x);
            else if constexpr (std::is_same_v<T, Box<DataValue>>)
                data_value(*x);
            else if constexpr (std::is_same_v<T, Box<Variant>>)
                variant(*x);
            else
                diagnostic_info(*x);
        },
        v);
}

// Overwrites four bytes already written and does not grow the buffer, so offset + 4 must not go
// beyond its present size.
void Encoder::patch_uint32(std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------- decoder

void Decoder::fail(std::string reason, StatusCode code) {
    // Only the first failure is recorded. Those that follow from it would hide the real cause.
    if (!ok()) return;
    status_ = code;
    error_ = std::move(reason);
    // With the cursor at the end nothing is left to read, so a reader that goes on after a failure
    // cannot pick up stray bytes.
    pos_ = data_.size();
}

// Every fixed-size read passes through here before it touches the data. After a failure it refuses
// even a count of 0, which lets the larger readers go through their fields without a test after
// each one.
bool Decoder::need(std::size_t count) {
    if (!ok()) return false;
    if (remaining() < count) {
        fail(fmt::format("message ends early: {} byte(s) needed at offset {}, {} left", count, pos_, remaining()));
        return false;
    }
    return true;
}

std::uint8_t Decoder::byte() {
    if (!need(1)) return 0;
    return data_[pos_++];
}

std::uint16_t Decoder::uint16() {
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

std::uint32_t Decoder::uint32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    // Starts from the last byte, the highest: 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
}

std::uint64_t Decoder::uint64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return v;
}

float Decoder::float32() {
    return std::bit_cast<float>(uint32());
}

double Decoder::float64() {
    return std::bit_cast<double>(uint64());
}

// Gives a view into the message, not a copy, so it must not outlive the message's bytes. An empty
// view can mean a failure or a count of 0; only ok() tells which.
std::span<const std::uint8_t> Decoder::raw(std::size_t count) {
    if (!need(count)) return {};
    auto out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
}

// Bounds a count twice: by the bytes left, through checked_length, and by a budget that all arrays
// of the message share. Without the second, many arrays of tiny encoded elements could grow into
// far more memory than the message itself takes. A failure gives 0, so a caller's loop does
// nothing.
std::size_t Decoder::array_length(std::size_t min_element_size) {
    const std::size_t count = checked_length(min_element_size);
    if (!ok()) return 0;
    if (count > elements_left_) {
        fail(fmt::format("array of {} element(s) exceeds the {} left for one message", count, elements_left_),
             status::BadEncodingLimitsExceeded);
        return 0;
    }
    elements_left_ -= count;
    return count;
}

bool Decoder::spend_values(std::size_t count) {
    if (!ok()) return false;
    if (count > elements_left_) {
        fail(fmt::format("more values than the {} left for one message", elements_left_),
             status::BadEncodingLimitsExceeded);
        return false;
    }
    elements_left_ -= count;
    return true;
}

// A null array, length -1, and an empty one both give 0 here. Callers that must tell them apart,
// such as optional_text, look at the length first.
std::size_t Decoder::checked_length(std::size_t min_element_size) {
    const std::int32_t length = int32();
    if (!ok() || length == -1) return 0;
    if (length < -1) {
        fail(fmt::format("negative length {}", length));
        return 0;
    }
    const auto count = static_cast<std::size_t>(length);
    // Dividing the bytes left avoids a product that might overflow: with 100 bytes left and
    // elements of at least 4 bytes, 25 pass and 26 fail. A minimum of 0 counts as 1, so there is
    // no division by zero.
    if (count > remaining() / (min_element_size == 0 ? 1 : min_element_size)) {
        fail(fmt::format("length {} exceeds the {} byte(s) left", length, remaining()),
             status::BadEncodingLimitsExceeded);
        return 0;
    }
    return count;
}

std::optional<std::string> Decoder::optional_text() {
    const std::int32_t length = int32();
    if (!ok()) return std::nullopt;
    if (length == -1) return std::nullopt;
    // The length was read only to tell a null text from an empty one. Stepping back over its four
    // bytes lets checked_length read it again and apply its limits.
    pos_ -= 4;
    const std::size_t count = checked_length(1);
    auto bytes = raw(count);
    if (!ok()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Guid Decoder::guid() {
    Guid g;
    g.data1 = uint32();
    g.data2 = uint16();
    g.data3 = uint16();
    auto tail = raw(8);
    // After a failed read the tail is an empty view, so copying eight bytes from it would read out
    // of bounds.
    if (ok()) std::memcpy(g.data4.data(), tail.data(), 8);
    return g;
}

ByteString Decoder::byte_string() {
    const std::int32_t length = int32();
    if (!ok() || length == -1) return {};
    // Steps back over the length as optional_text does, so null and empty byte strings stay
    // distinct.
    pos_ -= 4;
    const std::size_t count = checked_length(1);
    auto bytes = raw(count);
    if (!ok()) return {};
    return ByteString{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

namespace {

NodeId read_node_id_body(Decoder& d, std::uint8_t encoding) {
    NodeId id;
    switch (encoding & 0x3F) {
        // All three numeric forms are stored as a 32-bit number, so 00 55 and 01 00 55 00 both
        // give id 85 in namespace 0.
        case kTwoByte: id.identifier = std::uint32_t{d.byte()}; break;
        case kFourByte:
            id.namespace_index = d.byte();
            id.identifier = std::uint32_t{d.uint16()};
            break;
        case kNumeric:
            id.namespace_index = d.uint16();
            id.identifier = d.uint32();
            break;
        case kStringId:
            id.namespace_index = d.uint16();
            // A null string becomes an empty one, since the identifier has no state for a missing
            // text. The opaque form below does the same.
            id.identifier = d.optional_text().value_or(std::string());
            break;
        case kGuidId:
            id.namespace_index = d.uint16();
            id.identifier = d.guid();
            break;
        case kOpaqueId:
            id.namespace_index = d.uint16();
            id.identifier = Opaque{d.byte_string().bytes.value_or(std::vector<std::uint8_t>{})};
            break;
        default: d.fail(fmt::format("unknown NodeId encoding 0x{:02X}", encoding));
    }
    return id;
}

}  // namespace

NodeId Decoder::node_id() {
    const std::uint8_t encoding = byte();
    if (!ok()) return {};
    // The flags announce fields that a plain NodeId does not have. Passing over them would leave
    // those fields unread, to be taken for the next value.
    if ((encoding & 0xC0) != 0) {
        fail(fmt::format("NodeId encoding 0x{:02X} carries ExpandedNodeId flags", encoding));
        return {};
    }
    return read_node_id_body(*this, encoding);
}

ExpandedNodeId Decoder::expanded_node_id() {
    ExpandedNodeId out;
    const std::uint8_t encoding = byte();
    if (!ok()) return out;
    out.node_id = read_node_id_body(*this, encoding);
    // The flagged fields follow the whole id, in the order in which the encoder writes them. A
    // null URI is kept as an empty one, so the field still counts as present.
    if (encoding & kNamespaceUriFlag) out.namespace_uri = optional_text().value_or(std::string());
    if (encoding & kServerIndexFlag) out.server_index = uint32();
    return out;
}

QualifiedName Decoder::qualified_name() {
    QualifiedName q;
    q.namespace_index = uint16();
    q.name = string();
    return q;
}

LocalizedText Decoder::localized_text() {
    LocalizedText t;
    // No test of ok() is needed: a failed read gives mask 0, and then neither field is read.
    const std::uint8_t mask = byte();
    if (mask & kLtLocale) t.locale = optional_text().value_or(std::string());
    if (mask & kLtText) t.text = optional_text().value_or(std::string());
    return t;
}

ExtensionObject Decoder::extension_object() {
    ExtensionObject x;
    x.type_id = node_id();
    const std::uint8_t encoding = byte();
    if (!ok()) return x;
    // The range is tested before the cast, so the enum holds only 0, 1 or 2.
    if (encoding > 2) {
        fail(fmt::format("unknown ExtensionObject encoding {}", encoding));
        return x;
    }
    x.encoding = static_cast<ExtensionObject::Encoding>(encoding);
    if (x.encoding != ExtensionObject::Encoding::none) {
        x.body = byte_string().bytes.value_or(std::vector<std::uint8_t>{});
    }
    return x;
}

namespace {

// Counts one level of nesting for the lifetime of a read; a value read
// inside another (an element of a Variant's array, a boxed value, an inner
// DiagnosticInfo) is also spent from the message's budget, since a byte or
// two of the message asks for a heap object of its own.
class DepthGuard {
public:
    // The outermost value costs nothing extra; each one inside it costs one. An array of ten
    // Variants that hold plain scalars therefore spends 20: ten in array_length and one for each
    // element. The constructor cannot stop its caller, but once it has failed the decoder, the
    // caller's next byte() fails and the caller returns.
    DepthGuard(int& depth, Decoder& d) : depth_(depth) {
        if (++depth_ > kMaxNestingDepth)
            d.fail("values nested too deeply", status::BadEncodingLimitsExceeded);
        else if (depth_ > 1)
            d.spend_values(1);
    }
    // Runs on every way out of a reader, also after the depth was exceeded, so the count always
    // goes back to what it was.
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

}  // namespace

DataValue Decoder::data_value() {
    // The guard comes before the first read, so that a value nested too deeply is refused before
    // any of its fields, and with them further recursion, are reached.
    DepthGuard guard(depth_, *this);
    DataValue v;
    const std::uint8_t mask = byte();
    if (!ok()) return v;
    if (mask & kDvValue) v.value = variant();
    if (mask & kDvStatus) v.status = status_code();
    if (mask & kDvSourceTime) v.source_timestamp = date_time();
    if (mask & kDvSourcePico) v.source_picoseconds = uint16();
    if (mask & kDvServerTime) v.server_timestamp = date_time();
    if (mask & kDvServerPico) v.server_picoseconds = uint16();
    return v;
}

Variant Decoder::variant() {
    DepthGuard guard(depth_, *this);
    Variant v;
    const std::uint8_t mask = byte();
    if (!ok()) return v;
    const std::uint8_t type = mask & 0x3F;
    if (type > static_cast<std::uint8_t>(BuiltinType::diagnostic_info)) {
        fail(fmt::format("unknown Variant type {}", type));
        return v;
    }
    v.type = static_cast<BuiltinType>(type);
    v.is_array = (mask & kVariantArray) != 0;
    if (v.type == BuiltinType::null) {
        // The null type has no values, so neither flag makes sense; only a mask of exactly 0
        // passes.
        if (mask != 0) fail("a null Variant carries array flags");
        return v;
    }
    if (!v.is_array) {
        if ((mask & kVariantDimensions) != 0) {
            fail("a scalar Variant carries array dimensions");
            return v;
        }
        // A Variant directly inside a Variant is refused; only an array may have Variants as its
        // elements.
        if (v.type == BuiltinType::variant) {
            fail("a Variant cannot hold a scalar Variant");
            return v;
        }
        v.values.push_back(scalar(v.type));
        return v;
    }
    const std::size_t count = array_length(1);
    // Reserving is bounded, as array_length has already limited the count to the bytes left and to
    // the message's budget.
    v.values.reserve(count);
    for (std::size_t i = 0; i < count && ok(); ++i) v.values.push_back(scalar(v.type));
    if (mask & kVariantDimensions) {
        const std::size_t dims = array_length(4);
        std::vector<std::int32_t> dimensions;
        dimensions.reserve(dims);
        std::uint64_t product = 1;
        for (std::size_t i = 0; i < dims && ok(); ++i) {
            const std::int32_t d = int32();
            if (d < 0) fail(fmt::format("negative array dimension {}", d));
            // A negative dimension has already failed the decoder but the loop body still runs to
            // its end; taking it as 0 avoids a cast to a huge unsigned number.
            product *= static_cast<std::uint64_t>(d < 0 ? 0 : d);
            // For 6 elements, dimensions 2 and 3 give 6 and match; 4 and 4 give 16, which is cut
            // to 7 and still cannot match. A later dimension of 0 brings the product back to 0, so
            // 5 and 0 rightly match an empty array.
            if (product > count) product = count + 1;  // keeps the product from overflowing
            dimensions.push_back(d);
        }
        if (ok() && product != count) {
            fail(fmt::format("array dimensions do not match its {} element(s)", count));
        }
        v.dimensions = std::move(dimensions);
    }
    return v;
}

DiagnosticInfo Decoder::diagnostic_info() {
    DepthGuard guard(depth_, *this);
    DiagnosticInfo v;
    const std::uint8_t mask = byte();
    if (!ok()) return v;
    if (mask & kDiSymbolicId) v.symbolic_id = int32();
    if (mask & kDiNamespace) v.namespace_uri = int32();
    if (mask & kDiLocale) v.locale = int32();
    if (mask & kDiLocalizedText) v.localized_text = int32();
    if (mask & kDiAdditionalInfo) v.additional_info = optional_text().value_or(std::string());
    if (mask & kDiInnerStatus) v.inner_status = status_code();
    if (mask & kDiInnerDiagnostic) {
        // Stops here if an earlier field failed, so no inner value is made for a message already
        // given up.
        if (!ok()) return v;
        v.inner_diagnostic = diagnostic_info();
    }
    return v;
}

// Returns the alternative of Scalar that belongs to the type, the counterpart of Encoder::scalar.
// DataValue, Variant and DiagnosticInfo are boxed, and reading them can lead back here, which is
// why their readers count depth.
Scalar Decoder::scalar(BuiltinType type) {
    switch (type) {
        case BuiltinType::boolean: return boolean();
        case BuiltinType::sbyte: return sbyte();
        case BuiltinType::byte: return byte();
        case BuiltinType::int16: return int16();
        case BuiltinType::uint16: return uint16();
        case BuiltinType::int32: return int32();
        case BuiltinType::uint32: return uint32();
        case BuiltinType::int64: return int64();
        case BuiltinType::uint64: return uint64();
        case BuiltinType::float_: return float32();
        case BuiltinType::double_: return float64();
        case BuiltinType::string: return string();
        case BuiltinType::date_time: return date_time();
        case BuiltinType::guid: return guid();
        case BuiltinType::byte_string: return byte_string();
        case BuiltinType::xml_element: return xml_element();
        case BuiltinType::node_id: return node_id();
        case BuiltinType::expanded_node_id: return expanded_node_id();
        case BuiltinType::status_code: return status_code();
        case BuiltinType::qualified_name: return qualified_name();
        case BuiltinType::localized_text: return localized_text();
        case BuiltinType::extension_object: return extension_object();
        case BuiltinType::data_value: return Box<DataValue>(data_value());
        case BuiltinType::variant: return Box<Variant>(variant());
        case BuiltinType::diagnostic_info: return Box<DiagnosticInfo>(diagnostic_info());
        case BuiltinType::null: break;
    }
    // Reached for the null type or a number outside the enum. The value returned only satisfies
    // the signature, as the decoder has failed by then.
    fail("a null element type");
    return false;
}

}  // namespace kelm::opcua
