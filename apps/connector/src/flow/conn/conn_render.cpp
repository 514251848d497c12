/*
 * Fills the `${...}` placeholders of node templates and resolves the references in connection
 * settings. For a template, render_conn_value scans the text from left to right, placeholder_value
 * picks the source of each value by its prefix or shape, and encode fits the value to the place it
 * goes. An XML fragment skips encode and is checked for well-formedness instead. A setting takes
 * another path, through resolve_conn_refs, and has no record to draw on.
 */
#include "flow/conn/conn_render.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "flow/model/setting_refs.hpp"
#include "flow/node_env/expand_setting_refs.hpp"
#include "flow/node_env/prefetch_secrets.hpp"
#include "flow/values/record_path.hpp"
#include "xml/xml_value.hpp"
#include "xml/xml_wellformed.hpp"

namespace kelm::pipeline::conn {

namespace {

// Goes into the error texts of the two expand calls, as in "secret 'other' used by an http node
// template is not allowed".
constexpr std::string_view kTemplateUser = "an http node template";
// Whether `text` is a well-formed XML document under the service's limits;
// the reason ("invalid XML: ...") otherwise. Prefixes may be declared by the
// document the fragment goes into. The fragment is sent unchanged, so what
// the lenient parser takes must also pass the strict scan.
std::optional<std::string> xml_fault(const std::string& text) {
    xml::XmlDocument doc;
    if (auto parsed = xml::parse_xml(text, doc, xml::PrefixCheck::outer_declarations); !parsed)
        return std::move(parsed.error().message);
    if (auto strict = xml::check_well_formed(text); !strict) return std::move(strict.error().message);
    return std::nullopt;
}

// Strings go in bare, without quotes; other values are written as JSON, so the number 12.5 gives
// 12.5 and an object gives its JSON text.
std::string path_text(const nlohmann::json& record, std::string_view path) {
    const nlohmann::json* value = values::value_at_path(record, path);
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return core::to_json_text(*value);
}

// Cuts off the quotes at both ends because the template brings its own: in `{"q":"${quote}"}` only
// the escaped inside may be inserted.
std::string json_string_body(std::string_view text) {
    std::string quoted;
    core::append_json_string(quoted, text);
    return quoted.substr(1, quoted.size() - 2);
}

// The value of one placeholder before encoding; `raw` is set for an XML
// fragment, which goes in unescaped.
Result<std::string> placeholder_value(std::string_view inner, const nlohmann::json& record, RenderMode mode,
                                      const node_env::HttpEnv& env, bool& raw) {
    // The prefix is tested before any trimming, so `${ xml:frag}` with a leading space is not
    // taken as a fragment; only the path after the prefix is trimmed.
    if (mode == RenderMode::Xml && inner.starts_with("xml:")) {
        std::string fragment = path_text(record, core::trim_unicode(inner.substr(4)));
        // The wrapping element gives the fragment the single root a document needs: `a<b/>c` fails
        // alone but passes as `<r>a<b/>c</r>`. An empty fragment passes as `<r></r>`.
        if (auto fault = xml_fault("<r>" + fragment + "</r>"))
            return fail(fmt::format("${{{}}} is not a well-formed XML fragment: {}", inner, *fault));
        raw = true;
        return fragment;
    }
    const std::string_view trimmed = core::trim_unicode(inner);
    if (trimmed.starts_with("secret:"))
        return model::expand_secret_refs(node_env::env_secret_lookup(env), env.secret_allowlist, inner, kTemplateUser);
    if (trimmed.starts_with("var:"))
        return model::expand_var_refs(node_env::env_vars_lookup(env), inner, kTemplateUser);
    // Once the text has the shape of an environment name, the record is no longer consulted:
    // `${PATH}` fails when not allowed, even if the record has a key PATH.
    if (node_env::is_env_ref_name(inner)) {
        if (!env.env_names.contains(std::string(inner)))
            return fail(
                fmt::format("environment variable ${{{}}} is not allowed in http templates (add it to "
                            "transform.executor.http_env_allowlist)",
                            inner));
        const char* value = std::getenv(std::string(inner).c_str());
        // An allowed name that is unset, or whose value is not UTF-8, fills in as empty text and
        // does not fail the template.
        if (value == nullptr || !core::is_valid_utf8(value)) return std::string();
        return std::string(value);
    }
    return path_text(record, inner);
}

Result<std::string> encode(std::string value, std::string_view inner, RenderMode mode) {
    switch (mode) {
        case RenderMode::Url:
            // A value of "." or ".." would be a dot segment, which the URL
            // reader removes with the segment before it: a record could move
            // the call to another path on the same host.
            if (value == "." || value == "..") return value == "." ? std::string("%2E") : std::string("%2E%2E");
            return core::percent_encode(value);
        case RenderMode::Json: return json_string_body(value);
        case RenderMode::Header:
            if (value.find_first_of("\r\n") != std::string::npos)
                return fail(fmt::format("${{{}}} contains a line break; refusing to put it in a header", inner));
            return value;
        case RenderMode::Xml: return xml::xml_escape(value);
        case RenderMode::Raw: return value;
        case RenderMode::Html: {
            std::string escaped = xml::xml_escape(value);
            std::string out;
            out.reserve(escaped.size());
            for (std::size_t i = 0; i < escaped.size(); ++i) {
                // A literal `&apos;` in the value has already become `&amp;apos;`, so a match here
                // can only come from an escaped apostrophe.
                if (escaped.compare(i, 6, "&apos;") == 0) {
                    out += "&#39;";
                    // Skips five of the six matched characters; the loop's own increment takes the
                    // last.
                    i += 5;
                } else {
                    out += escaped[i];
                }
            }
            return out;
        }
    }
    return value;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> resolve_conn_refs(const node_env::HttpEnv& env, std::string_view text,
                                                              std::string_view label) {
    // This copy lives in the coroutine frame, so it stays valid while the prefetch is suspended.
    const std::vector<std::string> texts{std::string(text)};
    co_await node_env::prefetch_secrets(env, texts);
    co_return node_env::expand_setting_refs(text, env, label);
}

// `done` marks the end of the template text already dealt with. Inserted values go straight to
// `out` and are not scanned again, so a record value that itself contains `${secret:x}` comes out
// as plain text.
Result<std::string> render_conn_value(std::string_view template_text, const nlohmann::json& record, RenderMode mode,
                                      const node_env::HttpEnv& env) {
    std::string out;
    out.reserve(template_text.size());
    std::optional<Error> first_failure;
    std::size_t done = 0;
    while (true) {
        const std::size_t open = template_text.find("${", done);
        if (open == std::string_view::npos) break;
        // The first `}` closes the placeholder, so braces do not nest: `${a{b}c}` has the inner
        // text `a{b` and leaves `c}` as plain text.
        const std::size_t close = template_text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        if (close == open + 2) {
            // "${}" is no placeholder: one character at least must stand inside.
            out.append(template_text.substr(done, close + 1 - done));
            done = close + 1;
            continue;
        }
        out.append(template_text.substr(done, open - done));
        const std::string_view inner = template_text.substr(open + 2, close - open - 2);
        bool raw = false;
        auto value = placeholder_value(inner, record, mode, env, raw);
        // Encoding can fail too, in mode Header, so the test for failure comes after it and covers
        // both steps.
        if (value && !raw) value = encode(std::move(*value), inner, mode);
        if (!value) {
            if (!first_failure) first_failure = std::move(value.error());
        } else {
            out += *value;
        }
        done = close + 1;
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    out.append(template_text.substr(done));
    return out;
}

}  // namespace kelm::pipeline::conn
