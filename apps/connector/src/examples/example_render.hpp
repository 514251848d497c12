// Rendering an example for a caller's answers: the answers checked and put
// into a placeholder table, mock flags and enabled nodes applied, `{{KEY}}`
// filled inside parsed JSON values (never in JSON text, so an answer cannot
// change a document's shape), every id prefixed. Pure: nothing is stored,
// deployed or read from the service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "examples/example.hpp"

namespace kelm::examples {

// Input key to answer text, in byte order.
using Answers = std::map<std::string, std::string>;
// Placeholder key to its text.
using PlaceholderTable = std::map<std::string, std::string>;

struct RenderedExample {
    nlohmann::json flow;
    // Service name to definition: the example's own with the mock in effect,
    // otherwise empty.
    nlohmann::json mocks = nlohmann::json::object();
    nlohmann::json lookups = nlohmann::json::object();
    std::optional<nlohmann::json> app;
    Needs needs;
    std::optional<Try> try_;
    // `match` of each enabled source node, in node order, duplicates kept.
    std::vector<std::string> sources;
    // Referenced secret names, sorted, each once.
    std::vector<std::string> secrets;
};

// The first failure is the message; nothing else is returned.
Result<RenderedExample> render_example(const Example& example, const Answers& answers, bool mock,
                                       std::string_view prefix);

// The most bytes the answers and the prefix may add to an example: inputs
// are one-line names and addresses, so more is a long text repeated into
// many places, which would cost memory without bound.
inline constexpr std::size_t kMaxRenderedGrowth = 8 * 1024 * 1024;

// Fills every `{{KEY}}` of the value's texts in place (objects by member
// name, member names untouched), the answers adding at most
// `growth_left` bytes, which they use up. On failure what was filled stays
// filled.
Result<void> fill_example_placeholders(nlohmann::json& value, const PlaceholderTable& table, std::size_t& growth_left);
// The same within kMaxRenderedGrowth.
Result<void> fill_example_placeholders(nlohmann::json& value, const PlaceholderTable& table);

// Prefixes the ids of tabs, nodes and edges and the members that name them.
void prefix_example_ids(nlohmann::json& flow, std::string_view prefix);

// (key, default) per input; a secret input gives its `${secret:...}`
// reference and then (key + "_NAME", default).
std::vector<std::pair<std::string, std::string>> example_default_values(const Example& example);

// What a number input accepts: a decimal float read in full, or inf,
// infinity and nan in any case, with an optional sign.
bool is_decimal_number(std::string_view text);

// The JSON form the render answer carries under `rendered`.
nlohmann::json rendered_example_to_json(const RenderedExample& rendered);

}  // namespace kelm::examples
