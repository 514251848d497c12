/*
 * Pins how a soap node's settings are read and written, and which texts count as a whole envelope.
 * Valid settings go in as JSON and as YAML and must come back as one expected JSON text, which
 * fixes key order, dropped keys and the alias. Refused settings are compared by full message,
 * including the path to the bad member. The envelope test needs no spec and works on plain
 * strings.
 */
#include "nodes/soap/soap_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::soap {
namespace {

using nlohmann::json;

// Gives the error with its path, or a fixed text when reading succeeds, so a row that wrongly
// passes shows up as a mismatch. The input must be well-formed JSON, since the parser throws
// otherwise.
std::string json_error(std::string_view text) {
    auto r = core::read_json_value<SoapNodeSpec>(json::parse(text));
    return r ? "<read without error>" : r.error().with_path();
}

TEST(SoapNodeSpec, DeclaresItsKeysInOrder) {
    // The order is part of the format: the list form assigns values by position, and the writer
    // emits keys in this order. Moving or inserting a field changes what existing lists mean.
    EXPECT_EQ(core::record_detail::field_names<SoapNodeSpec>(),
              (std::vector<std::string_view>{"id", "url", "version", "action", "body", "header", "wsse", "headers",
                                             "auth", "mode", "sandbox_hosts", "timeout_ms", "merge", "response",
                                             "on_fault", "safe", "mock", "mock_service"}));
}

// Read alike from JSON and YAML; written back with exactly the keys given,
// `mock` under its own name.
TEST(SoapNodeSpec, ReadsAlikeFromJsonAndYamlAndWritesBackWhatWasGiven) {
    // Each row holds the JSON input, the YAML input and the JSON written back. Unknown keys such
    // as `type` and `method` are dropped, and a null optional is left out, but an empty `response`
    // stays as {} because present and absent differ. The longest row gives its JSON keys in
    // reverse to show that input order has no effect on output. The last row uses lists, where
    // null skips an optional position and missing trailing optionals are allowed.
    core::test_support::expect_json_yaml_forms<SoapNodeSpec>({
        {R"({"type":"soap","id":"s","url":"u","body":"<b/>","method":"GET","label":1})",
         "{type: soap, id: s, url: u, body: <b/>, method: GET}", R"({"id":"s","url":"u","body":"<b/>"})"},
        {R"({"id":"s","url":"u","body":"<b/>","version":null,"wsse":null,"response":null,"on_fault":null,"mock":null})",
         "{id: s, url: u, body: <b/>, version: ~, wsse: ~, response: ~, on_fault: ~, mock: ~}",
         R"({"id":"s","url":"u","body":"<b/>"})"},
        {R"({"id":"s","url":"u","body":"<b/>","response":{}})", "{id: s, url: u, body: <b/>, response: {}}",
         R"({"id":"s","url":"u","body":"<b/>","response":{}})"},
        {R"({"mock_service":"m","use_mock":true,"safe":false,"on_fault":"emit","response":{"body_only":false,"typed":true,"arrays":["Line"],"text_key":"_t","attr_prefix":"-","strip_prefixes":false},"merge":"merge","timeout_ms":9,"sandbox_hosts":[],"mode":"live","auth":{"type":"basic","username":"u","password":"${P}"},"headers":{"X":"1"},"wsse":{"password_type":"digest","password":"${W}","username":"w"},"header":"<h/>","body":"<b/>","action":"urn:a","version":"1.2","url":"u","id":"s"})",
         "{id: s, url: u, version: '1.2', action: 'urn:a', body: <b/>, header: <h/>, wsse: {username: w, password: "
         "'${W}', password_type: digest}, headers: {X: '1'}, auth: {type: basic, username: u, password: '${P}'}, mode: "
         "live, sandbox_hosts: [], timeout_ms: 9, merge: merge, response: {strip_prefixes: false, attr_prefix: '-', "
         "text_key: _t, arrays: [Line], typed: true, body_only: false}, on_fault: emit, safe: false, use_mock: true, "
         "mock_service: m}",
         R"({"id":"s","url":"u","version":"1.2","action":"urn:a","body":"<b/>","header":"<h/>","wsse":{"username":"w","password":"${W}","password_type":"digest"},"headers":{"X":"1"},"auth":{"type":"basic","username":"u","password":"${P}"},"mode":"live","sandbox_hosts":[],"timeout_ms":9,"merge":"merge","response":{"strip_prefixes":false,"attr_prefix":"-","text_key":"_t","arrays":["Line"],"typed":true,"body_only":false},"on_fault":"emit","safe":false,"mock":true,"mock_service":"m"})"},
        {R"(["s","u",null,null,"<b/>",null,["w","${W}"]])", "[s, u, ~, ~, <b/>, ~, [w, '${W}']]",
         R"({"id":"s","url":"u","body":"<b/>","wsse":{"username":"w","password":"${W}"}})"},
    });
}

TEST(SoapNodeSpec, ReadingRefusals) {
    struct Case {
        std::string_view json_in;
        std::string_view message;
    };
    // For a short list, the length reported is the index of the first required field not reached:
    // ["s","u"] passes over the optional `version` and `action` and stops at `body`, index 4. In
    // the same way ["w"] stops at `password`, index 1. A bare number is not turned into a string,
    // so version 1.2 has to be quoted.
    const Case cases[] = {
        {R"({"url":"u","body":"b"})", "missing field `id`"},
        {R"({"id":"s","body":"b"})", "missing field `url`"},
        {R"({"id":"s","url":"u"})", "missing field `body`"},
        {R"({"id":"s","url":"u","body":"b","wsse":{"password":"${P}"}})", "wsse: missing field `username`"},
        {R"({"id":"s","url":"u","body":"b","wsse":{"username":"w"}})", "wsse: missing field `password`"},
        {R"({"id":"s","url":"u","body":"b","version":1.2})",
         "version: invalid type: floating point `1.2`, expected a string"},
        {R"({"id":"s","url":"u","body":"b","safe":"yes"})", "safe: invalid type: string \"yes\", expected a boolean"},
        {R"({"id":"s","url":"u","body":"b","response":{"arrays":"Line"}})",
         "response.arrays: invalid type: string \"Line\", expected a sequence"},
        {R"(["s","u"])", "invalid length 4, expected struct SoapNodeSpec with 18 elements"},
        {R"({"id":"s","url":"u","body":"b","wsse":["w"]})",
         "wsse: invalid length 1, expected struct WsseSpec with 3 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.json_in), c.message) << c.json_in;
    // The alias and the real name fill the same field, so giving both is a duplicate even though
    // the keys differ.
    EXPECT_EQ(core::test_support::yaml_error_without_position<SoapNodeSpec>(
                  "{id: s, url: u, body: b, use_mock: true, mock: false}"),
              "duplicate field `mock`");
}

TEST(IsWholeEnvelope, RootElementNamedEnvelope) {
    struct Case {
        std::string_view xml;
        bool want;
    };
    // Only the first tag counts, so an Envelope nested in another element gives false. The name
    // must match in full and in case, after any prefixes, even two as in "a:b:Envelope". An
    // unclosed "<Envelope" still counts because the tag's end is not required. A declaration with
    // nothing after it, an empty text and a lone "<" give false without reading past the end.
    const Case cases[] = {
        {"<Envelope>", true},
        {" \n<soap:Envelope xmlns:soap=\"x\">", true},
        {"<?xml version=\"1.0\"?>  <S:Envelope/>", true},
        {"\xE2\x80\x83<a:b:Envelope>", true},
        {"<Envelope", true},
        {"<?xml version=\"1.0\"?>", false},
        {"<?xml version=\"1.0\"?>  ", false},
        {"<?xml no end <Envelope>", false},
        {"<envelope>", false},
        {"<EnvelopeX>", false},
        {"<GetOrder><Envelope/></GetOrder>", false},
        {"Envelope", false},
        {"", false},
        {"<", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_whole_envelope(c.xml), c.want) << c.xml;
}

}  // namespace
}  // namespace kelm::pipeline::nodes::soap
