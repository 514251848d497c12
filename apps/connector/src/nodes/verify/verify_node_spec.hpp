// Settings of a verify node: the template of the scanned code, the optional
// printer, line and scanner that scope the match, and which verdicts fail
// the node. Texts are kept as written; templates are rendered per record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::verify {

// Which verdicts fail the node: none, a mismatch, or anything but verified.
enum class VerifyFailOn : std::uint8_t { never, mismatch, unmatched };

struct VerifyNodeSpec {
    std::string id;
    std::string code;  // template of the scanned code
    std::optional<std::string> printer;
    std::optional<std::string> line;
    std::optional<std::string> scanner;
    VerifyFailOn fail_on = VerifyFailOn::never;
    bool operator==(const VerifyNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::verify

namespace kelm::core {

template <>
struct EnumInfo<pipeline::nodes::verify::VerifyFailOn> {
    static constexpr std::string_view name = "VerifyFailOn";
    static constexpr std::array words = {word(pipeline::nodes::verify::VerifyFailOn::never, "never"),
                                         word(pipeline::nodes::verify::VerifyFailOn::mismatch, "mismatch"),
                                         word(pipeline::nodes::verify::VerifyFailOn::unmatched, "unmatched")};
};

// Other members of the node object (its `type` among them) pass unread.
// Written back, absent scopes are left out and `fail_on` is always written.
template <>
struct RecordInfo<pipeline::nodes::verify::VerifyNodeSpec> {
    using R = pipeline::nodes::verify::VerifyNodeSpec;
    static constexpr std::string_view name = "VerifyNodeSpec";
    static inline const auto fields = FieldList{
        field("id", &R::id).required(), field("code", &R::code).required(), field("printer", &R::printer),
        field("line", &R::line),        field("scanner", &R::scanner),      field("fail_on", &R::fail_on),
    };
};

extern template Result<pipeline::nodes::verify::VerifyNodeSpec> read_value<pipeline::nodes::verify::VerifyNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::verify::VerifyNodeSpec>(
    JsonWriter&, const pipeline::nodes::verify::VerifyNodeSpec&);

}  // namespace kelm::core
