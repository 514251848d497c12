// The declared fields of a record, held side by side. Every record of every
// setting, request and stored file names its fields in one of these, and
// every file that includes those declarations builds each list. As
// std::tuple, whose bases nest one per element and whose constructors check
// every element's traits, the lists were about a sixth of a clean sanitizer
// build's processor time. The slots here are flat, and the only operation is
// handing all of them to one function.
#pragma once

#include <cstddef>
#include <utility>

namespace kelm::core {

namespace field_list_detail {

template <std::size_t I, class F>
struct Slot {
    F value;
};

template <class Indexes, class... Fs>
struct Slots;

template <std::size_t... I, class... Fs>
struct Slots<std::index_sequence<I...>, Fs...> : Slot<I, Fs>... {
    constexpr explicit Slots(Fs... fs) : Slot<I, Fs>{std::move(fs)}... {}

    // fn(field0, field1, ...), in declared order.
    template <class Fn>
    constexpr decltype(auto) apply(Fn&& fn) const {
        return std::forward<Fn>(fn)(static_cast<const Slot<I, Fs>&>(*this).value...);
    }
};

}  // namespace field_list_detail

template <class... Fs>
struct FieldList : field_list_detail::Slots<std::index_sequence_for<Fs...>, Fs...> {
    static constexpr std::size_t size = sizeof...(Fs);

    // Not explicit: declarations read as a braced list.
    constexpr FieldList(Fs... fs)
        : field_list_detail::Slots<std::index_sequence_for<Fs...>, Fs...>(std::move(fs)...) {}
};

template <class... Fs>
FieldList(Fs...) -> FieldList<Fs...>;

// A shared set of fields followed by a record's own.
template <class... A, class... B>
constexpr FieldList<A..., B...> join_fields(const FieldList<A...>& first, const FieldList<B...>& second) {
    return first.apply([&](const A&... a) {
        return second.apply([&](const B&... b) { return FieldList<A..., B...>(a..., b...); });
    });
}

}  // namespace kelm::core
