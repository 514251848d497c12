/*
 * Checks what app validation reports for forms, buttons, button groups, links and images. A case
 * places one component on a page of a shared app, hands the definition to expect_cases, and lists
 * the errors and then the warnings it must produce, each as a path with its message. control_app
 * and form build those definitions, and component_path(0, …) locates the findings because the
 * component sits at index 0. The tests share constants only, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/validate_test_support.hpp"
#include "events/event_catalogue.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::component_path;
using testing::J;

// The members supply the contrasts the cases rely on. `raise` needs operator while `save` is open
// to viewer, which separates a role warning from a quiet reference. In the orders schema only `n`
// is flat; `addr` is an object and `tags` an array, so a form borrowing this schema must drop
// both. Adding or renaming an action or source also changes the `declared:` lists in the expected
// messages.
const json kControlApp = J(R"({
    "collections": {"orders": {"schema": {"type": "object", "properties": {"n": {"type": "string"},
        "addr": {"type": "object", "properties": {"city": {"type": "string"}}}, "tags": {"type": "array"}}}}},
    "sources": {"ev": {"type": "events"}, "live": {"type": "live"}},
    "actions": {"raise": {"type": "flow", "roles": ["operator"]}, "save": {"type": "flow", "roles": ["viewer"]}}})");

const json kFlatSchema = J(R"({"type": "object", "properties": {"n": {"type": "string"}}})");

// Takes the component by value, since it may gain an id here and is then moved into the page's
// component list. page_patch is passed on to one_page untouched.
json control_app(json component, const json& page_patch = json::object()) {
    // Cases leave the id out unless it matters, so a missing id never adds a finding of its own.
    if (!component.contains("id")) component["id"] = "c";
    // The explicit json::array keeps the single component inside a list; with plain braces the
    // JSON library would infer the kind of value from the contents.
    return testing::one_page(json::array({std::move(component)}), kControlApp, page_patch);
}

// Splices the members in as raw JSON text after the type, so they must be non-empty and must not
// end in a comma. The doubled braces are fmt escapes: passing "action": "save" gives {"type":
// "form", "action": "save"}.
json form(std::string_view members) {
    return control_app(J(fmt::format(R"({{"type": "form", {}}})", members)));
}

// Expected both for a reference that names two targets and for one that names none.
const std::string kExactlyOne =
    "give exactly one of `action` (run an action), `page` (open a page of this app) or `href` (open an address)";
const std::string kControlHrefRule = "href must be https://…, http://…, mailto:…, tel:…, a /path or a ${…} template";
// The protocol-relative, ftp and oversized image cases all expect this one text, so the message
// does not say which part of the rule was broken.
const std::string kSrcRule =
    "src must be an https:// or /path URL, a data:image (png, svg+xml, jpeg, webp) URL up to 64 KB, or a ${…} "
    "template";

TEST(AppFormChecks, ActionAndRole) {
    // Appended after an action member that already ends in a comma and a space, which is why this
    // text starts with a bare member and has no comma at its end.
    const std::string schema = R"("schema": {"type": "object", "properties": {"n": {"type": "string"}}})";
    // An unknown action is an error, while an action above the form's role is only a warning. The
    // form is visible to viewer unless `roles` says otherwise, so `raise` warns there, and the
    // same reference is quiet once the form itself asks for operator.
    testing::expect_cases({
        {"an unknown action",
         form(R"("action": "nope", )" + schema),
         {{component_path(0, "action"), "unknown action 'nope' (declared: raise, save)"}}},
        {"an action above the form's role",
         form(R"("action": "raise", )" + schema),
         {},
         {{component_path(0, "action"),
           "action 'raise' needs the operator role but this form is visible to viewer: lower roles are refused"}}},
        {"the form raised to the action's role", form(R"("action": "raise", "roles": ["operator"], )" + schema), {}},
    });
}

// Covers where a form's schema comes from, inline or through schema_from, and how far the field
// overrides can still be checked when that schema is missing or refused.
TEST(AppFormChecks, SchemaSources) {
    // No schema in this test has a property `zzz`. An error about it therefore proves that the
    // overrides were checked, and its absence proves that they were skipped.
    const std::string fields = R"("fields": [{"field": "zzz"}])";
    AppValidationEnv with_catalogue;
    // This catalogue holds no `nope.created`, so a lookup in it can fail for certain. Without a
    // catalogue the same name cannot be judged at all.
    with_catalogue.catalogue = events::EventCatalogue::in_memory();
    // An unknown collection leaves no property list to compare with, so `zzz` goes unreported. A
    // refused inline schema still has its properties, so `zzz` is reported beside the schema
    // error. A borrowed schema loses `addr` and `tags` with a warning, after which an override for
    // `addr` is an error. In the overrides case, entry 1 is no object and entry 2 lacks `field`,
    // yet entry 0 and the follow-up are checked as well.
    const std::vector<testing::CheckCase> cases = {
        {"both schema sources and an inline schema beside them",
         form(R"("action": "save", "schema": {"type": "object", "properties": {}},
             "schema_from": {"collection": "orders", "event": "x.y"})"),
         {{component_path(0, "schema_from"), "give exactly one of `collection` or `event`"},
          {component_path(0, "schema_from"), "give `schema` or `schema_from`, not both"}}},
        {"an unknown member of schema_from",
         form(R"("action": "save", "schema_from": {"table": "t"})"),
         {{component_path(0, "schema_from.table"), "unknown field 'table' on schema_from (allowed: collection, event)"},
          {component_path(0), "schema_from needs `collection` or `event`"}}},
        {"a borrowed schema loses what is not flat",
         form(R"("action": "save", "schema_from": {"collection": "orders"}, "fields": [{"field": "n"},
             {"field": "addr"}])"),
         {{component_path(0, "fields[1].field"), "the schema has no property 'addr'"}},
         {{component_path(0), "fields left out of the form because they are not flat: addr, tags"}}},
        {"an unknown collection leaves the overrides unchecked",
         form(R"("action": "save", "schema_from": {"collection": "nope"}, )" + fields),
         {{component_path(0), "schema_from: unknown collection 'nope'"}}},
        {"a schema the validator refuses; the overrides are still checked",
         form(R"("action": "save", "schema": {"type": "object", "properties": {"n": {"type": "string",
             "minLength": -1}}}, )" +
              fields),
         {{component_path(0),
           "the form schema is not a valid JSON Schema: `minLength` at '#/properties/n' must be a non-negative "
           "integer"},
          {component_path(0, "fields[0].field"), "the schema has no property 'zzz'"}}},
        {"field overrides",
         form(R"("action": "save", "schema": {"type": "object", "properties": {"n": {"type": "string"}}},
             "fields": [{"field": "n", "widget": "slider", "options_from": {"source": "live", "value": "v"}}, 4,
             {"label": "x"}], "on_success": {"navigate": "nowhere"})"),
         {{component_path(0, "fields[0].widget"),
           "'widget' must be one of text, textarea, select, date, datetime, number, checkbox, switch, email, url, "
           "password"},
          {component_path(0, "fields[0].options_from.source"), "options cannot come from a live source"},
          {component_path(0, "fields[1]"), "a field override must be an object"},
          {component_path(0, "fields[2]"), "a field override is missing the required field 'field'"},
          {component_path(0, "on_success.navigate"),
           "unknown page 'nowhere' (use a page id or path, optionally with ?param=value)"}}},
    };
    // Runs in the default environment; no case in the list refers to an event by schema_from
    // alone, so none of them needs a catalogue.
    testing::expect_cases(cases);

    // An event type may be unknown here only because the live catalogue is
    // not at hand: nothing about the schema is said then, the follow-up still is.
    const auto event_form =
        form(R"("action": "save", "schema_from": {"event": "nope.created"}, "on_success": {"toast": 1}, )" + fields);
    testing::expect_cases({{"no catalogue for an event",
                            event_form,
                            {{component_path(0, "on_success.toast"), "'toast' must be a string"}}}});
    // The same form as above, now with a catalogue: the unknown event becomes an error on the
    // component itself. The `zzz` override stays unreported, because there is still no schema to
    // hold it against.
    testing::expect_cases({{"the live catalogue knows no such event",
                            event_form,
                            {{component_path(0), "schema_from: unknown event type 'nope.created'"},
                             {component_path(0, "on_success.toast"), "'toast' must be a string"}}}},
                          with_catalogue);
}

// Covers the size limits of a group, the fields of a single reference, and the rule that one
// problem does not hide the others.
TEST(AppControlChecks, ButtonsAndGroups) {
    // Builds n buttons that have a valid page but no label, so each button adds exactly one
    // predictable error to the count error.
    auto group = [](std::size_t n) {
        json buttons = json::array();
        for (std::size_t i = 0; i < n; ++i) buttons.push_back({{"page", "home"}});
        return control_app({{"type", "button_group"}, {"buttons", buttons}});
    };
    // 13 is the first size above the limit of 12. The expected list has 14 entries: one for the
    // count, then a missing label for each of buttons[0] to buttons[12].
    std::vector<Finding> thirteen = {{component_path(0, "buttons"), "a button group holds 1 to 12 buttons"}};
    for (int i = 0; i < 13; ++i)
        thirteen.push_back({fmt::format("{}[{}]", component_path(0, "buttons"), i),
                            "an action reference is missing the required field 'label'"});
    // A missing `buttons` member gives two errors, the required field and the count, while an
    // empty list gives the count alone. For targets, the number of members present is what
    // matters: `href: 5` is reported for its kind but still counts as the one target, so the
    // exactly-one error stays away. Two targets give that error and the page is looked up all the
    // same. Empty `params` are refused too when no `page` is given.
    testing::expect_cases({
        {"13 buttons: the count error and every button checked", group(13), thirteen},
        {"no buttons",
         control_app(J(R"({"type": "button_group"})")),
         {{component_path(0), "a button_group component is missing the required field 'buttons'"},
          {component_path(0, "buttons"), "a button group holds 1 to 12 buttons"}}},
        {"an empty group",
         control_app(J(R"({"type": "button_group", "buttons": []})")),
         {{component_path(0, "buttons"), "a button group holds 1 to 12 buttons"}}},
        {"a group button's own fields",
         control_app(J(R"({"type": "button_group", "buttons": [{"label": "A", "page": "home", "variant": "big",
             "visible_when": "!", "when": "&& x"}, "b"]})")),
         {{component_path(0, "buttons[0].variant"), "'variant' must be one of primary, secondary, danger, ghost"},
          {component_path(0, "buttons[0].when"), "condition has an empty part (check `&&`, `||` and `!`)"},
          {component_path(0, "buttons[0].visible_when"), "condition has an empty part (check `&&`, `||` and `!`)"},
          {component_path(0, "buttons[1]"), "an action reference must be an object"}}},
        {"a button without label",
         control_app(J(R"({"type": "button", "button": {"action": "save"}})")),
         {{component_path(0, "button"), "an action reference is missing the required field 'label'"}}},
        {"action and page: the page still checked",
         control_app(J(R"({"type": "button", "button": {"label": "A", "action": "save", "page": "nope"}})")),
         {{component_path(0, "button"), kExactlyOne},
          {component_path(0, "button.page"), "unknown page 'nope' (use a page id or path; declared: home)"}}},
        {"none of the three",
         control_app(J(R"({"type": "button", "button": {"label": "A", "params": {}}})")),
         {{component_path(0, "button"), kExactlyOne},
          {component_path(0, "button.params"), "params are page parameters: they need `page`"}}},
        {"a target of the wrong kind still counts",
         control_app(J(R"({"type": "button", "button": {"label": "A", "href": 5}})")),
         {{component_path(0, "button.href"), "'href' must be a string"}}},
        {"a reference's templates, icon, unknown action and follow-up",
         control_app(J(R"({"type": "button", "button": {"label": "${input.x}", "action": "nope", "icon": "a b",
             "on_success": {"refresh": ["zz"]}}})")),
         {{component_path(0, "button.label"),
           "`${input…}` is not available here (use params, row, form, user, app, now, data)"},
          {component_path(0, "button.icon"), "icon must be a lucide icon name such as `printer` or `chart-line`"},
          {component_path(0, "button.action"), "unknown action 'nope' (declared: raise, save)"},
          {component_path(0, "button.on_success.refresh[0]"), "refresh names sources (declared: ev, live)"}}},
        {"the control's role warning",
         control_app(J(R"({"type": "button", "button": {"label": "A", "action": "raise"}})")),
         {},
         {{component_path(0, "button.action"),
           "action 'raise' needs the operator role but this control is visible to viewer: lower roles are refused"}}},
    });
}

TEST(AppControlChecks, LinksAndImages) {
    // Varies the src alone, so a finding in these cases can come from nothing else in the
    // component.
    auto image = [](json src) { return control_app({{"type", "image"}, {"src", std::move(src)}}); };
    // The prefix has 22 characters, so the URL is 70,022 characters long, above the 65,536 of 64
    // KiB. Decoded, the payload would be only 52,500 bytes, below the limit, so this case also
    // pins that the length of the URL text is what counts.
    const std::string big_png = "data:image/png;base64," + std::string(70'000, 'A');
    // `//cdn/x.png` starts with a slash but names another host, so it must not pass as a /path. A
    // src that starts with a template has no address to judge yet. A link that gives both page and
    // href gets the error for that and still has its page looked up, and `/home` shows that a page
    // may be named by path as well as by id.
    testing::expect_cases({
        {"a template src is not an address", image("${data.host}x.png"), {}},
        {"a protocol-relative src", image("//cdn/x.png"), {{component_path(0, "src"), kSrcRule}}},
        {"an ftp src", image("ftp://host/x.png"), {{component_path(0, "src"), kSrcRule}}},
        {"an inline image over 64 KiB", image(big_png), {{component_path(0, "src"), kSrcRule}}},
        {"an http src without a target", image("http://host/x.png"), {}},
        {"an image link",
         control_app(J(R"({"type": "image", "src": "/x.png", "href": "javascript:x", "params": {}})")),
         {{component_path(0, "href"), kControlHrefRule},
          {component_path(0, "params"), "params are page parameters: they need `page`"}}},
        {"a link without target",
         control_app(J(R"({"type": "link", "label": "Go"})")),
         {{component_path(0), "needs `page` (a page of this app) or `href` (an address)"}}},
        {"a link with both",
         control_app(J(R"({"type": "link", "label": "Go", "page": "nope", "href": "tel:1"})")),
         {{component_path(0), "give `page` (a page of this app) or `href` (an address), not both"},
          {component_path(0, "page"), "unknown page 'nope' (use a page id or path; declared: home)"}}},
        {"a link to a page with params",
         control_app(J(R"({"type": "link", "label": "Go", "page": "/home",
             "params": {"a": 1}})")),
         {}},
    });
}

}  // namespace
}  // namespace kelm::apps
