// How much a mail's text asks the MIME parser to build: its header fields,
// its parts and the addresses of its headers. The parser's memory
// grows with these some two hundred times faster than with the text, so a
// mail of millions of empty parts, fields or addresses well within the size
// limit is refused from this count, before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::pipeline::imap_source {

inline constexpr std::size_t kMaxMailStructure = 50000;
// The most colons an address field may hold after its name: each may open a
// group, and the parser nests groups by recursion, deep enough to overflow
// its thread's stack long before the count above is reached.
inline constexpr std::size_t kMaxAddressGroupDepth = 100;
// The most multiparts open at once, the top one counted: the parser checks
// each "--" line against every open boundary, and past about a thousand
// levels drops the innermost parts without an error.
inline constexpr std::size_t kMaxMultipartDepth = 100;

// Whether the text holds at most `limit` of them, and no address field
// nests deeper than kMaxAddressGroupDepth, nor multiparts deeper than
// kMaxMultipartDepth. The count errs high: a line that
// opens with a declared boundary counts as a part, and every comma, at sign,
// semicolon and "<" in a header field as an address.
bool mail_structure_within(std::string_view raw, std::size_t limit = kMaxMailStructure);

}  // namespace kelm::pipeline::imap_source
