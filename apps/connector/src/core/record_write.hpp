// Writing typed records as compact JSON text from the same declarations the
// readers use: members in declared order, absent optionals left out, kept
// members after the named ones in key order. Included through record.hpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json_writer.hpp"
#include "core/record_field.hpp"
#include "core/record_read.hpp"

namespace kelm::core {

// Declared ahead because the writers recurse: a record's members go through write_field, which
// comes back here for the value of each plain field.
template <class T>
void write_value(JsonWriter& w, const T& v);

namespace record_detail {

// Decides first whether the member appears at all, then writes key and value. Each early return
// before w.key(f.key) leaves nothing behind, so a key is never left without its value.
template <class F>
void write_field(JsonWriter& w, const F& f, const typename F::Class& obj) {
    using M = typename F::Member;
    const M& v = obj.*f.member;
    if constexpr (is_optional_v<M>) {
        // An absent optional normally vanishes; with null_when_absent the key stays and holds
        // null. Returning here also lets the code below dereference v without another check.
        if (!v.has_value()) {
            if (f.null_when_absent) {
                w.key(f.key);
                w.null();
            }
            return;
        }
    }
    if constexpr (HasEmpty<M>) {
        if (f.omit_empty && v.empty()) return;
    }
    w.key(f.key);
    // A field's own write_fn takes precedence over the type's general writer. It is handed the
    // contained value, not the optional, so it needs no case for absence.
    if (f.write_fn != nullptr) {
        if constexpr (is_optional_v<M>)
            f.write_fn(w, *v);
        else
            f.write_fn(w, v);
        return;
    }
    if constexpr (layer_codec_v<M>)
        write_value(w, v);
    else
        w.null();  // a declaration without its writer
}

template <class T>
void write_members(JsonWriter& w, const T& obj);

// The members of a choice's alternative, tag first, without the braces.
template <class T>
void write_choice_members(JsonWriter& w, const T& v) {
    using Info = ChoiceInfo<T>;
    // The tag is looked up by v.index(), so choice_words must list its words in the order of the
    // variant's alternatives. An alternative that isn't a Record adds no members of its own.
    std::visit(
        [&](const auto& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            if constexpr (is_tagged_choice<T>()) {
                w.key(Info::tag);
                w.string(choice_words<T>()[v.index()]);
            }
            if constexpr (Record<A>) write_members(w, alt);
        },
        v);
}

template <class T>
void write_members(JsonWriter& w, const T& obj) {
    using Info = RecordInfo<T>;
    // The fold over the comma operator runs left to right, which is what makes the output follow
    // the declared order.
    Info::fields.apply([&](const auto&... f) { (write_field(w, f, obj), ...); });
    if constexpr (requires { Info::hand_on; }) {
        using Inner = std::remove_cvref_t<decltype(obj.*Info::hand_on)>;
        if constexpr (Record<Inner>)
            write_members(w, obj.*Info::hand_on);
        else if constexpr (Choice<Inner>)
            write_choice_members(w, obj.*Info::hand_on);
    }
    if constexpr (requires { Info::extra; }) {
        for (const auto& [k, v] : obj.*Info::extra) {
            w.key(k);
            w.value(v);
        }
    }
}

}  // namespace record_detail

template <class T>
void write_value(JsonWriter& w, const T& v) {
    using namespace record_detail;
    // bool has to be tested before the integer branches, because it is itself an unsigned integral
    // type and would otherwise be written through u64.
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.u64(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.i64(v);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        w.value(v);
    } else if constexpr (CustomValue<T>) {
        // Tested ahead of the container, record, enum and choice branches, so a ValueCodec wins
        // for a type that also fits one of those.
        ValueCodec<T>::write(w, v);
    } else if constexpr (is_optional_v<T>) {
        if (v.has_value())
            write_value(w, *v);
        else
            w.null();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : v) write_value(w, e);
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write_value(w, e);
        }
        w.end_object();
    } else if constexpr (Record<T>) {
        w.begin_object();
        write_members(w, v);
        w.end_object();
    } else if constexpr (EnumWord<T>) {
        // Linear search through the declared words; a value with no entry falls through to null.
        for (const auto& word : EnumInfo<T>::words)
            if (word.value == v) {
                w.string(word.text);
                return;
            }
        w.null();
    } else if constexpr (Choice<T>) {
        if constexpr (is_tagged_choice<T>()) {
            w.begin_object();
            write_choice_members(w, v);
            w.end_object();
        } else {
            std::visit([&](const auto& alt) { write_value(w, alt); }, v);
        }
    } else {
        // The condition depends on T, so it fires only when this branch is instantiated for an
        // unsupported type.
        static_assert(sizeof(T) == 0,
                      "no writer for this type: declare RecordInfo, EnumInfo, ChoiceInfo or ValueCodec");
    }
}

}  // namespace kelm::core
