// Reading typed records from any ValueSource: records, enumeration words,
// choices, lists, maps, optionals and primitives, with the reader's messages
// and the path of the failing value. Included through record.hpp.
#pragma once

#include <bitset>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/record_field.hpp"
#include "core/record_support.hpp"
#include "core/value_source.hpp"

namespace kelm::core {

template <class T>
Result<T> read_value(ValueSource& src, NullPolicy nulls);

namespace record_detail {

template <class T>
constexpr NullPolicy null_policy_of() {
    if constexpr (requires { RecordInfo<T>::null_policy; })
        return RecordInfo<T>::null_policy;
    else
        return NullPolicy::strict;
}

template <class T>
constexpr UnknownKeys unknown_keys_of() {
    if constexpr (requires { RecordInfo<T>::unknown_keys; })
        return RecordInfo<T>::unknown_keys;
    else if constexpr (requires { RecordInfo<T>::extra; })
        return UnknownKeys::keep;
    else if constexpr (requires { RecordInfo<T>::hand_on; })
        return UnknownKeys::hand_on;
    else
        return UnknownKeys::ignore;
}

template <class T>
constexpr bool array_form_of() {
    if constexpr (requires { RecordInfo<T>::array_form; })
        return RecordInfo<T>::array_form;
    else
        return false;
}

// An array form that must hold every field, optional ones as null.
template <class T>
constexpr bool array_form_complete_of() {
    if constexpr (requires { RecordInfo<T>::array_form_complete; })
        return RecordInfo<T>::array_form_complete;
    else
        return false;
}

template <class T>
constexpr std::size_t field_count() {
    return std::remove_cvref_t<decltype(RecordInfo<T>::fields)>::size;
}

// Main spellings of a record's fields, in declared order.
template <class T>
const std::vector<std::string_view>& field_names() {
    static const std::vector<std::string_view> names =
        RecordInfo<T>::fields.apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; });
    return names;
}

template <class T>
const std::string& record_phrase() {
    static const std::string phrase = "struct " + std::string(RecordInfo<T>::name);
    return phrase;
}

template <class E>
const std::vector<std::string_view>& enum_words() {
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> out;
        for (const auto& w : EnumInfo<E>::words) out.push_back(w.text);
        return out;
    }();
    return words;
}

template <class T>
const std::vector<std::string_view>& choice_words() {
    static const std::vector<std::string_view> words = std::apply(
        [](const auto&... a) { return std::vector<std::string_view>{a.word...}; }, ChoiceInfo<T>::alternatives);
    return words;
}

// A tagged choice whose alternatives are records in their own right: they
// are named "struct <Name>" rather than after the choice, and an empty array
// form lacks the tag.
template <class T>
constexpr bool newtype_records_of() {
    if constexpr (requires { ChoiceInfo<T>::newtype_records; })
        return ChoiceInfo<T>::newtype_records;
    else
        return false;
}

template <class T>
constexpr bool is_tagged_choice() {
    return requires {
        ChoiceInfo<T>::tag;
    };
}

// A tagged choice that also takes the alternative's position as its tag.
template <class T>
constexpr bool tag_by_position_of() {
    if constexpr (requires { ChoiceInfo<T>::tag_by_position; })
        return ChoiceInfo<T>::tag_by_position;
    else
        return false;
}

// A tagged choice that may also be written as an array: the tag first, then
// the alternative's fields in declared order.
template <class T>
constexpr bool choice_array_form_of() {
    if constexpr (requires { ChoiceInfo<T>::array_form; })
        return ChoiceInfo<T>::array_form;
    else
        return false;
}

// Index of the field that `key` names (main spelling or alias), or -1.
template <class T>
int find_field(std::string_view key) {
    int found = -1;
    int i = 0;
    RecordInfo<T>::fields.apply(
        [&](const auto&... f) { ((found < 0 && f.matches(key) ? (found = i, ++i) : ++i), ...); });
    return found;
}

template <class Fn, class Fields>
void for_field_at(int index, const Fields& fields, Fn&& fn) {
    int i = 0;
    fields.apply([&](const auto&... f) { ((i++ == index ? fn(f) : void()), ...); });
}

template <class F>
Result<void> read_field(ValueSource& src, const F& f, typename F::Class& obj, NullPolicy record_nulls) {
    using M = typename F::Member;
    const NullPolicy nulls = f.nulls.value_or(record_nulls);
    const RedactFoundValues redact(f.names_secret);
    if (f.read_fn == nullptr) {
        if constexpr (layer_codec_v<M>) {
            auto v = read_value<M>(src, nulls);
            if (!v) return fail(std::move(v.error()));
            obj.*f.member = std::move(*v);
            return {};
        } else {
            return fail(src.error("no reader declared for field `" + std::string(f.key) + "`"));
        }
    }
    if constexpr (is_optional_v<M>) {
        auto null = at_plain_null(src);
        if (!null) return fail(std::move(null.error()));
        if (*null) {
            if (auto r = src.read_null("option"); !r) return r;
            obj.*f.member = std::nullopt;
            return {};
        }
    }
    auto v = f.read_fn(src);
    if (!v) return fail(std::move(v.error()));
    obj.*f.member = std::move(*v);
    return {};
}

// An absent field: its default, or the first missing required field fails.
template <class F>
bool fill_default(const F& f, typename F::Class& obj) {
    if (f.is_required) return false;
    if (f.default_fn != nullptr) obj.*f.member = f.default_fn();
    return true;
}

// `first_index`: the position of the first field's element in the array
// (1 when a choice's tag comes first), for the paths of errors.
template <class T>
Result<void> read_array_form(ValueSource& src, T& obj, std::string_view phrase, NullPolicy nulls,
                             std::size_t first_index = 0) {
    constexpr std::size_t count = field_count<T>();
    std::size_t index = 0;
    bool ended = false;
    Error failure;
    bool failed = false;
    auto one = [&](const auto& f) {
        if (failed) return;
        if (!ended) {
            auto more = src.next_element();
            if (!more) {
                failure = std::move(more.error());
                failed = true;
                return;
            }
            ended = !*more;
        }
        if (ended) {
            if (array_form_complete_of<T>() || !fill_default(f, obj)) {
                failure = src.error(invalid_length(index, phrase) + " with " + std::to_string(count) +
                                    (count == 1 ? " element" : " elements"));
                failed = true;
            }
        } else {
            PathStep step(src, first_index + index);
            if (auto r = read_field(src, f, obj, nulls); !r) {
                failure = std::move(r.error());
                failed = true;
            }
        }
        ++index;
    };
    RecordInfo<T>::fields.apply([&](const auto&... f) { (one(f), ...); });
    if (failed) return fail(std::move(failure));
    if (!ended) return src.end_seq_early(count);
    return {};
}

struct RecordOptions {
    std::string_view phrase;    // "struct X" or "struct variant C::X"
    std::string_view skip_key;  // the tag member of a tagged choice
};

template <class T>
Result<T> read_record(ValueSource& src, NullPolicy outer_nulls, RecordOptions opts) {
    using Info = RecordInfo<T>;
    constexpr NullPolicy nulls = null_policy_of<T>();
    constexpr UnknownKeys unknown = unknown_keys_of<T>();
    constexpr std::size_t count = field_count<T>();
    static_assert(count <= 64, "records hold at most 64 fields");

    T obj{};
    auto kind = src.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == ValueKind::null && outer_nulls == NullPolicy::config && !src.null_never_empty()) {
        if (auto r = src.read_null(opts.phrase); !r) return fail(std::move(r.error()));
        bool missing = false;
        Info::fields.apply(
            [&](const auto&... f) { ((missing || fill_default(f, obj) ? void() : (missing = true, void())), ...); });
        // The first required field in declared order is the one named.
        if (missing) {
            std::string_view first;
            Info::fields.apply(
                [&](const auto&... f) { ((first.empty() && f.is_required ? (first = f.key, void()) : void()), ...); });
            return fail(src.error(missing_field(first)));
        }
        return obj;
    }
    if constexpr (array_form_of<T>()) {
        if (*kind == ValueKind::sequence) {
            if (auto r = src.begin_seq(opts.phrase); !r) return fail(std::move(r.error()));
            if (auto r = read_array_form(src, obj, opts.phrase, nulls); !r) return fail(std::move(r.error()));
            return obj;
        }
    }
    if (auto r = src.begin_map(opts.phrase); !r) return fail(std::move(r.error()));

    std::bitset<64> seen;
    [[maybe_unused]] Entries handed;
    std::string key_scratch;
    while (true) {
        auto key = src.next_key_view(key_scratch);
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        const std::string_view k = **key;
        const int index = find_field<T>(k);
        if (index < 0) {
            if (!opts.skip_key.empty() && k == opts.skip_key) {
                if (auto r = src.skip(); !r) return fail(std::move(r.error()));
                continue;
            }
            if constexpr (unknown == UnknownKeys::refuse) {
                return fail(src.error(unknown_field(k, field_names<T>())));
            } else if constexpr (unknown == UnknownKeys::ignore) {
                if (auto r = src.skip(); !r) return fail(std::move(r.error()));
            } else {
                PathStep step(src, k);
                auto v = src.read_json();
                if (!v) return fail(std::move(v.error()));
                if constexpr (unknown == UnknownKeys::keep) {
                    (obj.*Info::extra).insert_or_assign(std::string(k), std::move(*v));
                } else {
                    handed.emplace_back(std::string(k), std::move(*v));
                }
            }
            continue;
        }
        Result<void> r;
        for_field_at(index, Info::fields, [&](const auto& f) {
            if (seen.test(static_cast<std::size_t>(index))) {
                r = fail(src.error(duplicate_field(f.key)));
                return;
            }
            seen.set(static_cast<std::size_t>(index));
            PathStep step(src, k);
            r = read_field(src, f, obj, nulls);
        });
        if (!r) return fail(std::move(r.error()));
    }

    std::string_view missing;
    std::size_t i = 0;
    Info::fields.apply(
        [&](const auto&... f) {
            ((missing.empty() && !seen.test(i++) && !fill_default(f, obj) ? (missing = f.key, void()) : void()), ...);
        });
    if (!missing.empty()) return fail(src.error(missing_field(missing)));

    if constexpr (unknown == UnknownKeys::hand_on) {
        using Inner = std::remove_cvref_t<decltype(obj.*Info::hand_on)>;
        auto inner_src = open_entries(handed);
        auto v = read_value<Inner>(*inner_src, nulls);
        if (!v) return fail(under_path(src, std::move(v.error())));
        obj.*Info::hand_on = std::move(*v);
    }
    return obj;
}

template <class E>
Result<E> read_enum(ValueSource& src) {
    static const std::string phrase = "enum " + std::string(EnumInfo<E>::name);
    auto head = src.begin_variant(phrase);
    if (!head) return fail(std::move(head.error()));
    std::optional<E> value;
    if constexpr (requires { EnumInfo<E>::parse(std::string_view{}); }) {
        value = EnumInfo<E>::parse(head->word);
    } else {
        for (const auto& w : EnumInfo<E>::words)
            if (w.text == head->word) {
                value = w.value;
                break;
            }
    }
    if (!value) return fail(src.error(unknown_variant(head->word, enum_words<E>())));
    if (head->has_content) {
        {
            // In a one-member map the content stands under the word, as a
            // member's value under its key.
            std::optional<PathStep> step;
            if (!head->tagged) step.emplace(src, head->word);
            if (auto r = src.read_null("unit"); !r) return fail(std::move(r.error()));
        }
        if (auto r = src.end_variant(); !r) return fail(std::move(r.error()));
    }
    return *value;
}

// `in_array`: the cursor stands inside the array form after the tag, and the
// alternative's fields follow as elements.
template <class T, std::size_t I = 0>
Result<T> read_alternative_at(std::size_t index, ValueSource& src, NullPolicy nulls, std::string_view choice,
                              bool in_array = false) {
    using Alts = std::remove_cvref_t<decltype(ChoiceInfo<T>::alternatives)>;
    if constexpr (I >= std::tuple_size_v<Alts>) {
        return fail(src.error("no such variant"));
    } else {
        using A = typename std::tuple_element_t<I, Alts>::Type;
        if (index != I) return read_alternative_at<T, I + 1>(index, src, nulls, choice, in_array);
        Result<A> v;
        if constexpr (Record<A> && is_tagged_choice<T>()) {
            // Records of a tagged choice name themselves after the choice.
            const std::string phrase = newtype_records_of<T>() ? "struct " + std::string(RecordInfo<A>::name)
                                                               : "struct variant " + std::string(choice) +
                                                                     "::" + std::string(RecordInfo<A>::name);
            if (in_array) {
                A obj{};
                if (auto r = read_array_form(src, obj, phrase, null_policy_of<A>(), 1); !r)
                    v = fail(std::move(r.error()));
                else
                    v = std::move(obj);
            } else {
                v = read_record<A>(src, nulls, RecordOptions{phrase, ChoiceInfo<T>::tag});
            }
        } else if (in_array) {
            return fail(src.error("invalid type: sequence, expected " + std::string(choice)));
        } else {
            v = read_value<A>(src, nulls);
        }
        if (!v) return fail(std::move(v.error()));
        return T(std::in_place_index<I>, std::move(*v));
    }
}

// The array form of a tagged choice: the tag, then the alternative's fields.
template <class T>
Result<T> read_choice_array(ValueSource& src, NullPolicy nulls, std::string_view phrase) {
    if (auto r = src.begin_seq(phrase); !r) return fail(std::move(r.error()));
    auto more = src.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
        if constexpr (newtype_records_of<T>()) return fail(src.error(missing_field(ChoiceInfo<T>::tag)));
        return fail(src.error(invalid_length(0, phrase)));
    }
    Result<TagValue> tag;
    {
        PathStep step(src, std::size_t{0});
        tag = read_tag_value(src, tag_by_position_of<T>());
    }
    if (!tag) return fail(std::move(tag.error()));
    auto index = tag_index(src, *tag, choice_words<T>());
    if (!index) return fail(std::move(index.error()));
    return read_alternative_at<T>(*index, src, nulls, ChoiceInfo<T>::name, true);
}

template <class T>
Result<T> read_choice(ValueSource& src, NullPolicy nulls) {
    using Info = ChoiceInfo<T>;
    [[maybe_unused]] constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Info::alternatives)>>;
    auto buffered = src.buffer();
    if (!buffered) return fail(std::move(buffered.error()));
    // Each reopened cursor reads by the same rules as the document.
    const auto reopen = [&] {
        auto opened = (*buffered)->open();
        opened->take_reading_rules(src);
        return opened;
    };
    if constexpr (is_tagged_choice<T>()) {
        static const std::string phrase = "internally tagged enum " + std::string(Info::name);
        const auto& words = choice_words<T>();
        if constexpr (choice_array_form_of<T>()) {
            auto body = reopen();
            auto kind = body->peek();
            if (!kind) return fail(under_path_of_opened(src, *body, std::move(kind.error())));
            if (*kind == ValueKind::sequence) {
                auto v = read_choice_array<T>(*body, nulls, phrase);
                if (!v) return fail(under_path_of_opened(src, *body, std::move(v.error())));
                return v;
            }
        }
        auto probe = reopen();
        auto tag = read_tag(*probe, Info::tag, phrase, tag_by_position_of<T>());
        if (!tag) return fail(under_path_of_opened(src, *probe, std::move(tag.error())));
        auto index = tag_index(src, *tag, words);
        if (!index) return fail(std::move(index.error()));
        auto body = reopen();
        auto v = read_alternative_at<T>(*index, *body, nulls, Info::name);
        if (!v) return fail(under_path_of_opened(src, *body, std::move(v.error())));
        return v;
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            auto attempt = reopen();
            auto v = read_alternative_at<T>(i, *attempt, nulls, Info::name);
            if (v) return v;
        }
        return fail(src.error("data did not match any variant of untagged enum " + std::string(Info::name)));
    }
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_string_map<std::map<std::string, T, std::less<>>> : std::true_type {};

template <class T>
constexpr bool reads_tagged_null() {
    return Record<T> || EnumWord<T> || Choice<T>;
}

}  // namespace record_detail

// Reads one value of type T at the cursor. `nulls` is the null policy of the
// enclosing record (records apply their own to their fields).
template <class T>
Result<T> read_value(ValueSource& src, NullPolicy nulls) {
    using namespace record_detail;
    if constexpr (std::is_same_v<T, bool>) {
        return record_detail::read_bool(src);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return record_detail::read_string(src);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64(src);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        static constexpr std::string_view names[] = {"u8", "u16", "u32", "u64"};
        constexpr std::size_t n = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
        auto v = read_unsigned(src, std::numeric_limits<T>::max(), names[n]);
        if (!v) return fail(std::move(v.error()));
        return static_cast<T>(*v);
    } else if constexpr (std::is_integral_v<T>) {
        static constexpr std::string_view names[] = {"i8", "i16", "i32", "i64"};
        constexpr std::size_t n = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
        auto v = read_signed(src, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), names[n]);
        if (!v) return fail(std::move(v.error()));
        return static_cast<T>(*v);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return src.read_json();
    } else if constexpr (CustomValue<T>) {
        return ValueCodec<T>::read(src);
    } else if constexpr (is_optional_v<T>) {
        using Inner = typename OptionalInner<T>::type;
        auto kind = src.peek();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == ValueKind::null) {
            if constexpr (std::is_same_v<Inner, double>) {
                if (src.null_float_as_nan()) {
                    auto v = record_detail::read_f64(src);
                    if (!v) return fail(std::move(v.error()));
                    return T{*v};
                }
            }
            // A tagged null names a word or stands for a record with defaults.
            if (!(reads_tagged_null<Inner>() && src.tag().has_value())) {
                if (auto r = src.read_null("option"); !r) return fail(std::move(r.error()));
                return T{};
            }
            auto v = read_value<Inner>(src, NullPolicy::config);
            if (!v) return fail(std::move(v.error()));
            return T{std::move(*v)};
        }
        auto v = read_value<Inner>(src, nulls);
        if (!v) return fail(std::move(v.error()));
        return T{std::move(*v)};
    } else if constexpr (is_vector<T>::value) {
        using Elem = typename T::value_type;
        T out;
        if (nulls == NullPolicy::config && !src.null_never_empty()) {
            auto plain = at_plain_null(src);
            if (!plain) return fail(std::move(plain.error()));
            if (*plain) {
                if (auto r = src.read_null("a sequence"); !r) return fail(std::move(r.error()));
                return out;
            }
        }
        if (auto r = src.begin_seq("a sequence"); !r) return fail(std::move(r.error()));
        for (std::size_t i = 0;; ++i) {
            auto more = src.next_element();
            if (!more) return fail(std::move(more.error()));
            if (!*more) break;
            PathStep step(src, i);
            auto v = read_value<Elem>(src, nulls);
            if (!v) return fail(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    } else if constexpr (is_string_map<T>::value) {
        using Elem = typename T::mapped_type;
        T out;
        if (nulls == NullPolicy::config && !src.null_never_empty()) {
            auto plain = at_plain_null(src);
            if (!plain) return fail(std::move(plain.error()));
            if (*plain) {
                if (auto r = src.read_null("a map"); !r) return fail(std::move(r.error()));
                return out;
            }
        }
        if (auto r = src.begin_map("a map"); !r) return fail(std::move(r.error()));
        std::string key_scratch;
        while (true) {
            auto key = src.next_key_view(key_scratch);
            if (!key) return fail(std::move(key.error()));
            if (!*key) break;
            PathStep step(src, **key);
            auto v = read_value<Elem>(src, nulls);
            if (!v) return fail(std::move(v.error()));
            // A key the source wrote into the scratch text is moved out of it.
            std::string owned = (*key)->data() == key_scratch.data() ? std::move(key_scratch) : std::string(**key);
            out.insert_or_assign(std::move(owned), std::move(*v));
        }
        return out;
    } else if constexpr (Record<T>) {
        return read_record<T>(src, nulls, RecordOptions{record_phrase<T>(), {}});
    } else if constexpr (EnumWord<T>) {
        return read_enum<T>(src);
    } else if constexpr (Choice<T>) {
        return read_choice<T>(src, nulls);
    } else {
        static_assert(sizeof(T) == 0,
                      "no reader for this type: declare RecordInfo, EnumInfo, ChoiceInfo or ValueCodec");
    }
}

}  // namespace kelm::core
