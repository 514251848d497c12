/*
 * Loads the built-in examples and those of installed packages, and renders them as short listing
 * items or full catalogue entries. The two sources differ in how they fail: a built-in document
 * that does not read ends the process, while a package's is left out. Lookups try the built-ins
 * first. Nothing is cached here, so each load parses its documents again.
 */
#include "examples/example_catalogue.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "examples/example_render.hpp"
#include "packages/package_index.hpp"

namespace kelm::examples {

using nlohmann::json;

namespace {

// A built-in document that does not read is a fault of the build: nothing
// that lists or renders examples can go on without it.
[[noreturn]] void stop_on_builtin(const std::string& message) {
    // Logged and also written to stderr, which is unbuffered, so the text is out before abort ends
    // the process without running destructors or exit handlers.
    core::module_logger("kelm_loom::examples")->critical("{}", message);
    std::fputs((message + "\n").c_str(), stderr);
    std::abort();
}

// A shorter form than input_to_json: help, pattern and enables are not part of a listing.
json listing_inputs(const std::vector<Input>& inputs) {
    json out = json::array();
    for (const auto& input : inputs)
        out.push_back(json{{"key", input.key},
                           {"label", input.label},
                           {"kind", std::string(as_str(input.kind))},
                           {"default", input.default_value},
                           {"optional", input.optional},
                           {"real_only", input.real_only}});
    return out;
}

json listing_item(const Example& example, const std::optional<std::string>& package) {
    // For a flow that is not an object, end() stands for "not found", which keeps both iterators
    // on the same json value; nlohmann refuses to compare iterators of different values. The tab
    // count is then 0, as it is when flows is not an array.
    const auto flows = example.flow.is_object() ? example.flow.find("flows") : example.flow.end();
    const std::size_t tabs = flows != example.flow.end() && flows->is_array() ? flows->size() : 0;
    return json{{"id", example.id},
                {"title", example.title},
                {"audience", example_scope_to_json(example.audience)},
                {"purpose", example.purpose},
                {"runs", example_note_to_json(example.runs)},
                {"package", package ? json(*package) : json(nullptr)},
                {"node_types", example_node_types(example)},
                {"needs", example_spec_to_json(example.needs)},
                {"inputs", listing_inputs(example.inputs)},
                {"tabs", tabs}};
}

// No filter matches everything. Only the filter is lowered, as the words are lower case already:
// "Plant" matches plant. The whole word must agree, so "plant" does not match an example marked
// both.
bool audience_matches(Audience audience, const std::optional<std::string_view>& filter) {
    return !filter || core::ascii_lower(*filter) == as_str(audience);
}

}  // namespace

// Keeps the order of the table. Returns only if each row reads and its id equals its name.
std::vector<Example> load_examples_from(std::span<const BuiltinText> table) {
    std::vector<Example> out;
    out.reserve(table.size());
    for (const auto& [name, text] : table) {
        auto example = Example::deserialize_json(text);
        if (!example) stop_on_builtin(fmt::format("example {}: {}", name, example.error().with_path()));
        // The id is what lookups compare, so a name that differs from it would make the example
        // impossible to find under its file name.
        if (example->id != name)
            stop_on_builtin(fmt::format("example file name and id differ: {} and {}", name, example->id));
        out.push_back(std::move(*example));
    }
    return out;
}

std::vector<Example> load_examples() { return load_examples_from(builtin_example_table()); }

// Parses the whole table before it searches, so a broken row stops the process even when another
// id was asked for.
std::optional<Example> builtin_example(std::string_view id, std::span<const BuiltinText> table) {
    // The temporary vector lives until the loop ends, and the match is moved out of it rather than
    // copied.
    for (auto& example : load_examples_from(table))
        if (example.id == id) return std::move(example);
    return std::nullopt;
}

// Collects in snapshot order, each example paired with the name of its package. Ids are not
// compared, so two packages may both contribute the same one.
std::vector<PackageExample> list_examples() {
    std::vector<PackageExample> out;
    const auto snapshot = packages::package_index()->snapshot();
    if (!snapshot) return out;
    for (const auto& [name, package] : *snapshot) {
        // Inactive packages and those without a payload offer no examples.
        if (!package || package->inactive || !package->payload) continue;
        for (const auto& value : package->payload->contents.examples) {
            auto example = Example::from_value(value);
            // A document that does not read is dropped without a message, and the package's other
            // examples are still listed.
            if (example) out.push_back(PackageExample{name, std::move(*example)});
        }
    }
    return out;
}

// A built-in hides a packaged example with the same id, and packages are read only when no
// built-in matches. Among packages the first match wins.
std::optional<Example> find_example(std::string_view id, std::span<const BuiltinText> table) {
    if (auto builtin = builtin_example(id, table)) return builtin;
    for (auto& entry : list_examples())
        if (entry.example.id == id) return std::move(entry.example);
    return std::nullopt;
}

// Starts a fresh growth allowance for this one entry; use the other overload to share one
// allowance among several entries.
json example_catalogue(const Example& example) {
    std::size_t growth_left = kMaxRenderedGrowth;
    return example_catalogue(example, growth_left);
}

// Default answers are filled into needs and try only; flow keeps its placeholders. growth_left is
// passed by reference to both fills, so what the first uses up is gone for the second and for the
// caller's next entry.
json example_catalogue(const Example& example, std::size_t& growth_left) {
    PlaceholderTable defaults;
    for (auto& [key, text] : example_default_values(example)) defaults[key] = std::move(text);

    json entry{{"id", example.id},
               {"title", example.title},
               {"audience", example_scope_to_json(example.audience)},
               {"purpose", example.purpose},
               {"description", example.description},
               {"runs", example_note_to_json(example.runs)},
               {"flow", example.flow},
               {"node_types", example_node_types(example)}};
    serialize_needs_field(entry, example.needs);
    serialize_inputs_field(entry, example.inputs);
    // Mock, lookups, app and try are left out when absent, so the null that the serialize
    // functions can write does not appear here.
    if (example.mock) serialize_mock_field(entry, example.mock);
    if (example.lookups) {
        json lookups = json::object();
        for (const auto& [name, table] : *example.lookups) lookups[name] = table;
        entry["lookups"] = std::move(lookups);
    }
    if (example.app) entry["app"] = *example.app;
    if (example.try_) serialize_try_field(entry, example.try_);

    // An unknown placeholder is the render's to report; the entry keeps
    // what was filled before it.
    (void)fill_example_placeholders(entry["needs"], defaults, growth_left);
    // The test matters: entry["try"] on a missing key would insert a null member.
    if (example.try_) (void)fill_example_placeholders(entry["try"], defaults, growth_left);
    return entry;
}

// Built-ins come first, then packaged examples, each group in its given order. A built-in is
// marked by a null package.
std::vector<json> list_examples_json(std::span<const Example> builtins, std::span<const PackageExample> packaged,
                                     std::optional<std::string_view> audience) {
    std::vector<json> out;
    for (const auto& example : builtins)
        if (audience_matches(example.audience, audience)) out.push_back(listing_item(example, std::nullopt));
    for (const auto& [package, example] : packaged)
        if (audience_matches(example.audience, audience)) out.push_back(listing_item(example, package));
    return out;
}

std::vector<json> list_examples_json(std::optional<std::string_view> audience) {
    const auto builtins = load_examples();
    const auto packaged = list_examples();
    return list_examples_json(builtins, packaged, audience);
}

}  // namespace kelm::examples
