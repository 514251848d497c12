#include "core/record_lenient.hpp"

#include <limits>

#include "core/value_source.hpp"

namespace kelm::core {
namespace {

// Consumes the value at the cursor: null and other kinds are settled here,
// a value of `expected` kind is left for `take`.
template <class T, class Take>
Result<Lenient<T>> read_lenient(ValueSource& src, ValueKind expected, Take take) {
    Lenient<T> out;
    auto kind = src.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == ValueKind::null) {
        if (auto r = src.read_null("null"); !r) return fail(std::move(r.error()));
        out.kind = Lenient<T>::Kind::null;
        return out;
    }
    if (*kind != expected) {
        if (auto r = src.skip(); !r) return fail(std::move(r.error()));
        out.kind = Lenient<T>::Kind::other;
        return out;
    }
    if (auto r = take(out); !r) return fail(std::move(r.error()));
    return out;
}

}  // namespace

Result<Lenient<std::string>> read_lenient_string(ValueSource& src) {
    return read_lenient<std::string>(src, ValueKind::string, [&](Lenient<std::string>& out) -> Result<void> {
        auto text = src.read_string("a string");
        if (!text) return fail(std::move(text.error()));
        out.value = std::move(*text);
        out.kind = Lenient<std::string>::Kind::value;
        return {};
    });
}

Result<Lenient<bool>> read_lenient_bool(ValueSource& src) {
    return read_lenient<bool>(src, ValueKind::boolean, [&](Lenient<bool>& out) -> Result<void> {
        auto flag = src.read_bool("a boolean");
        if (!flag) return fail(std::move(flag.error()));
        out.value = *flag;
        out.kind = Lenient<bool>::Kind::value;
        return {};
    });
}

Result<Lenient<std::int64_t>> read_lenient_i64(ValueSource& src) {
    return read_lenient<std::int64_t>(src, ValueKind::integer, [&](Lenient<std::int64_t>& out) -> Result<void> {
        auto number = src.read_number("i64");
        if (!number) return fail(std::move(number.error()));
        out.kind = Lenient<std::int64_t>::Kind::other;
        if (number->kind == Number::Kind::i64) {
            out.value = number->i;
            out.kind = Lenient<std::int64_t>::Kind::value;
        } else if (number->kind == Number::Kind::u64 &&
                   number->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out.value = static_cast<std::int64_t>(number->u);
            out.kind = Lenient<std::int64_t>::Kind::value;
        }
        return {};
    });
}

}  // namespace kelm::core
