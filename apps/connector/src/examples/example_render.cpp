/*
 * Turns an example and a caller's answers into a rendered copy. The answers are checked into a
 * placeholder table first; then mock flags and enabled nodes are set on a copy of the flow, while
 * its ids are still the ones the example uses. Next the placeholders of all parts are filled from
 * one shared growth budget, sources and secrets are collected from the filled flow, and the ids
 * are prefixed last. Filling and prefixing are also offered on their own for other callers. A
 * failure at any step returns its message and drops the partial copy.
 */
#include "examples/example_render.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/json_writer.hpp"
#include "core/secret_names.hpp"
#include "core/text.hpp"
#include "secrets/secret_ref.hpp"
#include "secrets/secrets_file.hpp"

namespace kelm::examples {

using nlohmann::json;

namespace {

// Plain ASCII ranges keep the answer independent of the locale, and bytes of non-ASCII letters
// fall outside them.
bool is_prefix_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The loop alone would accept an empty prefix, which would turn an id `a` into `-a`.
bool is_valid_prefix(std::string_view prefix) {
    if (prefix.empty()) return false;
    for (char c : prefix)
        if (!is_prefix_char(c)) return false;
    return true;
}

std::string secret_reference(std::string_view name) { return "${secret:" + std::string(name) + "}"; }

// One input's answer through all its checks into the table.
Result<void> put_answer(const Input& input, const Answers& answers, bool mock_in_effect, PlaceholderTable& table) {
    // An answer replaces the default even when it is blank, so clearing a required input is an
    // error and does not bring the default back.
    std::string raw = input.default_value;
    // With the mock in effect a real-only input ignores its answer altogether, so a bad answer to
    // it cannot fail the render either.
    if (!(mock_in_effect && input.real_only))
        if (auto it = answers.find(input.key); it != answers.end()) raw = it->second;
    // Defaults are trimmed and checked just like answers.
    const std::string answer(core::trim_unicode(raw));
    // An empty optional input skips the remaining checks, so its pattern is not even compiled. It
    // still gets table entries: without them `{{KEY}}` would fail as an undefined input instead of
    // becoming nothing.
    if (answer.empty()) {
        if (!input.optional) return fail(fmt::format("{} is required", input.label));
        table[input.key] = "";
        if (input.kind == InputKind::secret) table[input.key + "_NAME"] = "";
        return {};
    }
    // Outer line breaks are already trimmed away, so this catches inner ones such as `press\n1`.
    if (answer.find_first_of("\r\n") != std::string::npos) return fail(fmt::format("{} must be one line", input.label));
    if (input.pattern) {
        RE2::Options options;
        // RE2 would otherwise log a bad pattern itself; here the error goes back to the caller in
        // the message.
        options.set_log_errors(false);
        const RE2 re(*input.pattern, options);
        if (!re.ok()) return fail(fmt::format("input {}: bad pattern: {}", input.key, re.error()));
        // A match anywhere in the answer is enough. A pattern that must cover the whole text has
        // to anchor itself with `^` and `$`.
        if (!RE2::PartialMatch(answer, re))
            return fail(fmt::format("{}: '{}' is not allowed here", input.label, answer));
    }
    if (input.kind == InputKind::number && !is_decimal_number(answer))
        return fail(fmt::format("{} must be a number", input.label));
    // For a secret the answer is the secret's name, not its value. `{{KEY}}` gives the reference
    // and `{{KEY_NAME}}` the bare name: `team/smtp` gives `${secret:team/smtp}` and `team/smtp`.
    if (input.kind == InputKind::secret) {
        if (!secrets::is_valid_secret_name(answer))
            return fail(fmt::format("{}: '{}' is not a valid secret name (letters, digits, - _ .)", input.label,
                                    answer));
        table[input.key + "_NAME"] = answer;
        table[input.key] = secret_reference(answer);
        return {};
    }
    table[input.key] = answer;
    return {};
}

// The first node object whose `id` is the text `id`; null when none.
json* find_node(json& flow, std::string_view id) {
    // The pointer leads into the caller's flow so that the node can be edited in place; it holds
    // only while the nodes array is not changed. A flow without a nodes array is treated as one
    // without the node.
    if (!flow.is_object()) return nullptr;
    auto nodes = flow.find("nodes");
    if (nodes == flow.end() || !nodes->is_array()) return nullptr;
    for (auto& node : *nodes) {
        if (!node.is_object()) continue;
        auto it = node.find("id");
        if (it != node.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &node;
    }
    return nullptr;
}

Error too_large() {
    return Error(fmt::format(
        "the rendered example grows by more than {} bytes: an answer or the prefix repeats into too many places",
        kMaxRenderedGrowth));
}

// Builds the filled text in one pass from left to right and stores it only on success, so a
// failing text keeps its old content. With A = 1, `{{A}} and {{A` becomes `1 and {{A`.
Result<void> fill_text(std::string& text, const PlaceholderTable& table, std::size_t& growth_left) {
    if (text.find("{{") == std::string::npos) return {};
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto open = text.find("{{", pos);
        if (open == std::string::npos) {
            out.append(text, pos);
            break;
        }
        out.append(text, pos, open - pos);
        const auto close = text.find("}}", open + 2);
        // An opening pair without a closing one is ordinary text and is kept to the end.
        if (close == std::string::npos) {
            out.append(text, open);
            break;
        }
        // The key is taken exactly as written: `{{ A }}` looks up ` A ` with its spaces, and
        // `{{}}` the empty key.
        const std::string key = text.substr(open + 2, close - open - 2);
        const auto it = table.find(key);
        if (it == table.end())
            return fail(fmt::format("the example uses {{{{{}}}}} but defines no input {}", key, key));
        // The full answer length is charged, without credit for the placeholder it replaces.
        // Comparing before subtracting keeps the unsigned budget from wrapping.
        if (it->second.size() > growth_left) return fail(too_large());
        growth_left -= it->second.size();
        // The scan goes on after the placeholder in the source text, so braces inside an answer
        // are not filled again.
        out += it->second;
        pos = close + 2;
    }
    text = std::move(out);
    return {};
}

// Every text that names a tab, node or edge: ids and the members that
// refer to them.
template <class Visit>
void visit_id_texts(json& flow, const Visit& visit) {
    // The render uses this walk twice, once to count the id texts and once to prefix them, so the
    // budget check covers exactly the texts that get changed. Members that are absent or not
    // strings are passed over.
    const auto member = [&](json& object, const char* name) {
        if (auto it = object.find(name); it != object.end() && it->is_string()) visit(*it);
    };
    if (!flow.is_object()) return;
    if (auto flows = flow.find("flows"); flows != flow.end() && flows->is_array())
        for (auto& tab : *flows)
            if (tab.is_object()) member(tab, "id");
    if (auto nodes = flow.find("nodes"); nodes != flow.end() && nodes->is_array()) {
        for (auto& node : *nodes) {
            if (!node.is_object()) continue;
            member(node, "id");
            for (const char* name : {"flow", "compensate", "calls", "group"}) {
                auto it = node.find(name);
                // A "pkg:" text names what an installed package provides.
                if (it != node.end() && it->is_string() && !it->get_ref<const std::string&>().starts_with("pkg:"))
                    visit(*it);
            }
            if (auto links = node.find("links"); links != node.end() && links->is_array())
                for (auto& link : *links)
                    if (link.is_string()) visit(link);
        }
    }
    if (auto edges = flow.find("edges"); edges != flow.end() && edges->is_array())
        for (auto& edge : *edges) {
            if (!edge.is_object()) continue;
            for (const char* name : {"id", "from", "to"}) member(edge, name);
        }
}

std::vector<std::string> enabled_sources(const json& flow) {
    std::vector<std::string> out;
    if (!flow.is_object()) return out;
    const auto nodes = flow.find("nodes");
    if (nodes == flow.end() || !nodes->is_array()) return out;
    for (const auto& node : *nodes) {
        if (!node.is_object()) continue;
        const auto type = node.find("type");
        if (type == node.end() || *type != "source") continue;
        const auto disabled = node.find("disabled");
        // Only the JSON value true disables a source; false, or a text, leaves it enabled.
        if (disabled != node.end() && *disabled == true) continue;
        const auto match = node.find("match");
        if (match != node.end() && match->is_string()) out.push_back(match->get<std::string>());
    }
    return out;
}

}  // namespace

bool is_decimal_number(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // The whole rest after the sign must be one of the words, so `+inf` passes and `info` does
    // not.
    const std::string word = core::ascii_lower(text.substr(i));
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    // Digits on both sides of the point are counted together, so `5.` and `.5` pass while a lone
    // point or sign fails. For `1e3` the count is 1 and the exponent then takes the 3.
    std::size_t count = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        count += digits();
    }
    if (count == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Anything left over fails the text: `0x10` stops at the x, `85 %` at the space.
    return i == text.size();
}

// Recurses through arrays and objects with the same budget throughout. Iterating an object visits
// its values, which is why member names stay untouched.
Result<void> fill_example_placeholders(json& value, const PlaceholderTable& table, std::size_t& growth_left) {
    if (value.is_string()) return fill_text(value.get_ref<std::string&>(), table, growth_left);
    if (value.is_array() || value.is_object()) {
        // Objects iterate their members in byte order of the names.
        for (auto& item : value)
            if (auto r = fill_example_placeholders(item, table, growth_left); !r) return r;
    }
    return {};
}

Result<void> fill_example_placeholders(json& value, const PlaceholderTable& table) {
    std::size_t growth_left = kMaxRenderedGrowth;
    return fill_example_placeholders(value, table, growth_left);
}

void prefix_example_ids(json& flow, std::string_view prefix) {
    visit_id_texts(flow, [&](json& text) { text = std::string(prefix) + "-" + text.get_ref<const std::string&>(); });
}

// Unlike in a render, nothing is trimmed or checked here, and an empty secret default gives
// `${secret:}` instead of an empty text. Inputs with the same key each keep their pair.
std::vector<std::pair<std::string, std::string>> example_default_values(const Example& example) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& input : example.inputs) {
        if (input.kind == InputKind::secret) {
            out.emplace_back(input.key, secret_reference(input.default_value));
            out.emplace_back(input.key + "_NAME", input.default_value);
        } else {
            out.emplace_back(input.key, input.default_value);
        }
    }
    return out;
}

Result<RenderedExample> render_example(const Example& example, const Answers& answers, bool mock,
                                       std::string_view prefix) {
    if (!is_valid_prefix(prefix)) return fail("prefix must be letters, digits, - or _");
    // Asking for the mock has no effect on an example that ships none; real-only inputs then take
    // their answers.
    const bool mock_in_effect = mock && example.mock.has_value();

    PlaceholderTable table;
    for (const auto& input : example.inputs)
        if (auto r = put_answer(input, answers, mock_in_effect, table); !r) return fail(std::move(r.error()));
    // Unknown keys are looked for after all inputs have passed, and in key order, so the smallest
    // unknown one is reported.
    for (const auto& [key, _] : answers) {
        bool known = false;
        for (const auto& input : example.inputs) known = known || input.key == key;
        if (!known) return fail(fmt::format("unknown input {}", key));
    }

    RenderedExample out;
    out.flow = example.flow;
    if (mock_in_effect) {
        for (const auto& id : example.mock->nodes) {
            json* node = find_node(out.flow, id);
            if (node == nullptr) return fail(fmt::format("mock names unknown node {}", id));
            json* target = node;
            // A node with an `sftp` object carries its mock flags inside that object, not on the
            // node.
            if (auto sftp = node->find("sftp"); sftp != node->end() && sftp->is_object()) target = &*sftp;
            (*target)["mock"] = true;
            (*target)["mock_service"] = example.mock->service;
        }
    }
    for (const auto& input : example.inputs) {
        const auto answer = table.find(input.key);
        // The table holds defaults too, so a non-empty default enables nodes just as an answer
        // does. With an empty value the ids are not even looked up.
        if (input.enables.empty() || answer == table.end() || answer->second.empty()) continue;
        for (const auto& id : input.enables) {
            json* node = find_node(out.flow, id);
            if (node == nullptr) return fail(fmt::format("input {} enables unknown node {}", input.key, id));
            node->erase("disabled");
        }
    }

    // Needs and try become JSON so that the same filler can work on them; they are read back into
    // their types further down.
    json needs = example_spec_to_json(example.needs);
    std::optional<json> app = example.app;
    std::optional<json> try_value;
    if (example.try_) try_value = example_try_to_json(*example.try_);
    json lookups = json::object();
    if (example.lookups)
        for (const auto& [name, table_value] : *example.lookups) lookups[name] = table_value;

    // One budget for every answer and the prefix: each is a one-line text,
    // and only one repeated into many places grows the example this far.
    std::size_t growth_left = kMaxRenderedGrowth;
    // The order of the parts decides which unknown key is reported first.
    for (json* part : {&out.flow, &needs, app ? &*app : nullptr, try_value ? &*try_value : nullptr, &lookups})
        if (part != nullptr)
            if (auto r = fill_example_placeholders(*part, table, growth_left); !r) return fail(std::move(r.error()));

    // Taken after filling, so `match` holds the answers, and after enabling, so sources switched
    // on by an input are included.
    out.sources = enabled_sources(out.flow);
    out.secrets = core::secret_names_from_refs(secrets::secret_refs_in(core::to_json_text(out.flow)));
    if (mock_in_effect)
        for (const auto& [name, definition] : example.mock->services) out.mocks[name] = definition;

    // Each id text grows by the prefix and a hyphen. Dividing the budget avoids an overflowing
    // product: a prefix of 100000 bytes leaves room for 8388608 / 100001 = 83 ids. The prefix is
    // never empty here.
    std::size_t id_texts = 0;
    visit_id_texts(out.flow, [&](json&) { ++id_texts; });
    if (id_texts > growth_left / (prefix.size() + 1)) return fail(too_large());
    prefix_example_ids(out.flow, prefix);

    if (try_value) {
        auto t = Try::from_value(*try_value);
        if (!t) return fail(t.error().with_path());
        // The try part lies outside the flow, so the walk over the ids does not reach its node
        // name; it gets the same prefix here to keep naming that node.
        t->node = std::string(prefix) + "-" + t->node;
        out.try_ = std::move(*t);
    }
    auto read_needs = Needs::from_value(needs);
    if (!read_needs) return fail(read_needs.error().with_path());
    out.needs = std::move(*read_needs);
    out.lookups = std::move(lookups);
    out.app = std::move(app);
    return out;
}

json rendered_example_to_json(const RenderedExample& rendered) {
    json out{{"flow", rendered.flow},
             {"mocks", rendered.mocks},
             {"lookups", rendered.lookups},
             {"app", rendered.app ? *rendered.app : json(nullptr)},
             {"sources", rendered.sources},
             {"secrets", rendered.secrets}};
    serialize_needs_field(out, rendered.needs);
    serialize_try_field(out, rendered.try_);
    return out;
}

}  // namespace kelm::examples
