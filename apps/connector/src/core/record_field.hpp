// Declarations of typed records: each record, enumeration word table and
// choice states its name, fields and policies once, in a trait
// specialisation; the readers and writers in record.hpp are derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/field_list.hpp"
#include "core/secret_key.hpp"

namespace kelm::core {

class ValueSource;
class JsonWriter;

// How null is read where a value is expected. `strict`: null is a wrong type
// except for optionals. `config`: a record reads null as an empty map (every
// field takes its default), a list or map reads it as empty, an optional as
// none.
enum class NullPolicy : std::uint8_t { strict, config };

// What a record does with a key it does not declare.
enum class UnknownKeys : std::uint8_t {
    refuse,   // "unknown field `k`, expected ..."
    ignore,   // skipped unread
    keep,     // stored in the record's `extra` map, written back after the named members
    hand_on,  // kept in document order and read by the `hand_on` member's reader
};

// Specialise for each record:
//   template <> struct RecordInfo<MachineRef> {
//       static constexpr std::string_view name = "MachineRef";
//       static inline const auto fields = FieldList{
//           field("id", &MachineRef::id).required().reader(read_non_empty_string),
//           field("name", &MachineRef::name)};
//       // optional: unknown_keys, null_policy, array_form, extra, hand_on,
//       // array_form_complete (a short array fails even where the missing
//       // fields are optional)
//   };
// Fields that are neither required nor given a default keep the value the
// record's default member initialiser gives them.
template <class T>
struct RecordInfo;

// Specialise for each enumeration read as a word:
//   template <> struct EnumInfo<RunState> {
//       static constexpr std::string_view name = "RunState";
//       static constexpr std::array words = {word(RunState::running, "running"), ...};
//       // optional: static std::optional<RunState> parse(std::string_view);
//   };
template <class T>
struct EnumInfo;

// Specialise for a std::variant read as one of several records:
//   template <> struct ChoiceInfo<Transport> {
//       static constexpr std::string_view name = "TransportConfig";
//       static constexpr std::string_view tag = "type";   // leave out for untagged
//       static inline const auto alternatives = std::tuple{
//           alternative<TcpTransport>("tcp"), alternative<SerialTransport>("serial")};
//   };
template <class T>
struct ChoiceInfo;

// Extension point for leaf types with their own reading and writing
// (instants, identifiers): `static Result<T> read(ValueSource&)` and
// `static void write(JsonWriter&, const T&)`.
template <class T>
struct ValueCodec;

template <class T>
concept Record = requires {
    RecordInfo<T>::name;
    RecordInfo<T>::fields;
};
template <class T>
concept EnumWord = requires {
    EnumInfo<T>::words;
};
template <class T>
concept Choice = requires {
    ChoiceInfo<T>::alternatives;
};
template <class T>
concept CustomValue = requires(ValueSource& src, JsonWriter& w, const T& v) {
    { ValueCodec<T>::read(src) } -> std::same_as<Result<T>>;
    ValueCodec<T>::write(w, v);
};

// Whether the layer reads and writes T by itself. A field of any other type
// (a leaf whose text form belongs to that one field) gives its own reader and
// writer.
template <class T>
inline constexpr bool layer_codec_v =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, nlohmann::json> || CustomValue<T> ||
    Record<T> || EnumWord<T> || Choice<T>;
template <class T>
inline constexpr bool layer_codec_v<std::optional<T>> = layer_codec_v<T>;
template <class T>
inline constexpr bool layer_codec_v<std::vector<T>> = layer_codec_v<T>;
template <class T, class C>
inline constexpr bool layer_codec_v<std::map<std::string, T, C>> = layer_codec_v<T>;

template <class T>
struct OptionalInner {
    using type = T;
    static constexpr bool is_optional = false;
};
template <class T>
struct OptionalInner<std::optional<T>> {
    using type = T;
    static constexpr bool is_optional = true;
};
template <class T>
inline constexpr bool is_optional_v = OptionalInner<T>::is_optional;

template <class T>
concept HasEmpty = requires(const T& v) {
    { v.empty() } -> std::convertible_to<bool>;
};

// One declared field of record C holding a member of type M. The builder
// methods return modified copies so that a declaration reads as one chain.
template <class C, class M>
struct Field {
    using Class = C;
    using Member = M;
    // What a custom reader or writer handles: the contained type for an
    // optional member (null and absence are handled here).
    using Value = typename OptionalInner<M>::type;

    std::string_view key;
    M C::*member = nullptr;
    // The key names a secret: reading messages leave its value out. Decided
    // once, when the record is declared, not on every read.
    bool names_secret = false;
    std::array<std::string_view, 3> aliases{};
    std::uint8_t alias_count = 0;
    bool is_required = false;
    bool null_when_absent = false;
    bool omit_empty = false;
    std::optional<NullPolicy> nulls;
    Result<Value> (*read_fn)(ValueSource&) = nullptr;
    void (*write_fn)(JsonWriter&, const Value&) = nullptr;
    M (*default_fn)() = nullptr;
    // What the member means, published with the record's JSON Schema.
    std::string_view description;

    // Absent key fails with "missing field `key`".
    constexpr Field required() const {
        Field f = *this;
        f.is_required = true;
        return f;
    }
    // A second spelling filling the same field (at most three).
    constexpr Field alias(std::string_view spelling) const {
        Field f = *this;
        if (f.alias_count < f.aliases.size()) f.aliases[f.alias_count++] = spelling;
        return f;
    }
    // Value of an absent key when it differs from the member initialiser.
    constexpr Field default_with(M (*make)()) const {
        Field f = *this;
        f.default_fn = make;
        return f;
    }
    constexpr Field reader(Result<Value> (*fn)(ValueSource&)) const {
        Field f = *this;
        f.read_fn = fn;
        return f;
    }
    constexpr Field writer(void (*fn)(JsonWriter&, const Value&)) const {
        Field f = *this;
        f.write_fn = fn;
        return f;
    }
    constexpr Field describe(std::string_view text) const {
        Field f = *this;
        f.description = text;
        return f;
    }
    // Overrides the record's null policy for this field's value.
    constexpr Field null_policy(NullPolicy p) const {
        Field f = *this;
        f.nulls = p;
        return f;
    }
    // An absent optional is written as null instead of being left out.
    constexpr Field write_null() const {
        Field f = *this;
        f.null_when_absent = true;
        return f;
    }
    // An empty list, map or text is left out on writing.
    constexpr Field skip_empty() const {
        Field f = *this;
        f.omit_empty = true;
        return f;
    }

    constexpr bool matches(std::string_view k) const {
        if (k == key) return true;
        for (std::uint8_t i = 0; i < alias_count; ++i)
            if (aliases[i] == k) return true;
        return false;
    }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    Field<C, M> f;
    f.key = key;
    f.member = member;
    f.names_secret = is_secret_key(key);
    return f;
}

template <class E>
struct Word {
    E value;
    std::string_view text;
};
template <class E>
constexpr Word<E> word(E value, std::string_view text) {
    return Word<E>{value, text};
}

template <class A>
struct Alternative {
    using Type = A;
    std::string_view word;  // the tag value; empty for untagged choices
};
template <class A>
constexpr Alternative<A> alternative(std::string_view word = {}) {
    return Alternative<A>{word};
}

// Reads a JSON string of at least one character ("shorter than 1 characters").
Result<std::string> read_non_empty_string(ValueSource& src);

}  // namespace kelm::core
