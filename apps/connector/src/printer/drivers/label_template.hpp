// `${field}` label templates of the label printers (whole page
// descriptions in the printer's language), with the label quantity, and
// the small helpers that go with them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "printer/link/printer_error.hpp"
#include "printer/proto/sato_options.hpp"

namespace kelm::printer::drivers {

struct LabelPlaceholder {
    std::string name;
    bool operator==(const LabelPlaceholder&) const = default;
};
using LabelPart = std::variant<std::string, LabelPlaceholder>;

using JobFields = std::vector<std::pair<std::string, std::string>>;

struct LabelFields {
    std::uint64_t quantity = 1;
    JobFields fields;
};

struct RenderedLabel {
    std::string text;
    bool uses_quantity = false;
};

// A value's escaped form, or a message.
using LabelEscape = std::function<Result<std::string>(std::string_view value)>;

Result<void> check_template_name(std::string_view name);
std::string normalize_template_lines(std::string_view text, std::string_view separator);
link::PrinterResult<std::vector<LabelPart>> parse_label_template(std::string_view text);
link::PrinterResult<LabelFields> split_label_fields(const JobFields& fields, std::uint64_t max_quantity);
link::PrinterResult<RenderedLabel> fill_label_template(const std::vector<LabelPart>& parts, const LabelFields& fields,
                                                       const LabelEscape& escape);
link::PrinterResult<RenderedLabel> render_label_template(std::string_view text, const LabelFields& fields,
                                                         const LabelEscape& escape);
link::PrinterError not_a_template_error(std::string_view driver, std::string_view message,
                                        const std::map<std::string, std::string>& templates);
// One byte per character; characters beyond the encoding are refused.
link::PrinterResult<std::string> encode_single_byte(std::string_view text, proto::PrinterEncoding encoding);

// The first control character (U+0000..U+001F, U+007F..U+009F) of `text` as
// encode_single_byte reads its characters: a check of the raw bytes alone
// would miss one spelled as an overlong sequence, which it still sends.
std::optional<char32_t> first_control_character(std::string_view text);
std::string sato_form_recall(std::string_view key, std::uint64_t quantity);

}  // namespace kelm::printer::drivers
