// Argument types of the mock, example, package, version, app, monitoring and
// interface document tools.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/mcp/arg_kinds.hpp"
#include "core/record.hpp"

namespace kelm::api::mcp {

// Each argument struct here is paired with a RecordInfo specialisation that gives every member its
// JSON name, its required mark and the text a caller reads. The structs hold no logic: an argument
// that was not given stays an empty optional, and the defaults and limits quoted in the texts are
// not applied here, so the code that reads a struct has to supply them. A struct and its
// specialisation must change together, since a new member is not described until it has a field
// entry. The structs come first because the specialisations take pointers to their members.
struct MockCallsArgs {
    std::optional<std::string> service;
    std::optional<Count> limit;
};

struct ListExamplesArgs {
    std::optional<std::string> audience;
};

// The last three members are meant for use with render, but the struct does not tie them to it.
// Read render and mock by value and not by presence: with mock given as false, mock.has_value() is
// true while mock.value_or(true) is false.
struct GetExampleArgs {
    std::string id;
    std::optional<bool> render;
    std::optional<std::map<std::string, nlohmann::json>> values;
    std::optional<bool> mock;
    std::optional<std::string> prefix;
};

struct ListPackagesArgs {
    std::optional<bool> catalogue;
};

// An empty version stands for the latest listed one, which differs from a version given as an
// empty string. The same struct serves both operations, and upgrade chooses between them.
struct InstallPackageArgs {
    std::string name;
    std::optional<std::string> version;
    std::optional<bool> upgrade;
};

struct PackageNameArgs {
    std::string name;
};

// The bound in before is exclusive, so pages do not overlap: when a newest-first page ends at
// version 51, the next call passes before = 51 and starts at the next lower number.
struct ListVersionsArgs {
    std::optional<Count> limit;
    std::optional<std::uint64_t> before;
};

// The zero only gives a default-built struct a defined value. It is not a default for callers,
// because the field is marked required.
struct VersionArgs {
    std::uint64_t number = 0;
};

// An empty to means the live flow and not a version number, so from = 12 alone compares version 12
// with what is live.
struct DiffVersionsArgs {
    std::uint64_t from = 0;
    std::optional<std::uint64_t> to;
};

// if_rev guards against overwriting another save: a caller that read revision 7 passes 7, and if
// the stored draft has moved on to 8 the save is rejected. Left empty, it asks for no such check,
// which is different from passing 0.
struct UpsertAppArgs {
    nlohmann::json app;
    std::optional<std::uint64_t> if_rev;
};

struct SlaHealthArgs {
    std::optional<std::string> range;
};

// part matters only when format is `csv`; with format left empty the report is JSON and part plays
// no role.
struct MonthlyReportArgs {
    std::optional<std::string> month;
    std::optional<std::string> format;
    std::optional<std::string> part;
};

// Both members are optional filters, so an empty argument object fits and asks for no filtering.
struct PublishedOpenapiArgs {
    std::optional<std::string> path_prefix;
    std::optional<std::string> tag;
};

// These are two ways to hand over one document. Neither can be marked required because the other
// may take its place, so the types also admit both or neither, and the reader of the struct
// decides those cases.
struct ImportWsdlArgs {
    std::optional<std::string> wsdl;
    std::optional<std::string> url;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

// An explicit specialisation must be declared before the first use that would instantiate the
// template for this type. Keeping it in the same header as the struct means that whoever includes
// the struct gets both.
template <>
struct RecordInfo<api::mcp::MockCallsArgs> {
    using T = api::mcp::MockCallsArgs;
    // This string is written by hand and not derived from the type, so renaming the struct leaves
    // it unchanged.
    static constexpr std::string_view name = "MockCallsArgs";
    // inline allows the definition to stand in a header that several source files include, with
    // one shared object. Members are bound by pointer, so renaming a C++ member breaks the build
    // here, while the quoted JSON name that callers use stays as it is.
    static inline const auto fields =
        FieldList{field("service", &T::service).describe("Only this mock service."),
                   field("limit", &T::limit).describe("Max calls (default 100, max 500).")};
};

template <>
struct RecordInfo<api::mcp::ListExamplesArgs> {
    using T = api::mcp::ListExamplesArgs;
    static constexpr std::string_view name = "ListExamplesArgs";
    static inline const auto fields =
        FieldList{field("audience", &T::audience).describe("`plant`, `business` or `both`. Omit for every example.")};
};

template <>
struct RecordInfo<api::mcp::GetExampleArgs> {
    using T = api::mcp::GetExampleArgs;
    static constexpr std::string_view name = "GetExampleArgs";
    static inline const auto fields = FieldList{
        field("id", &T::id).required().describe("Example id from list_examples, e.g. `biz-webhook-erp`."),
        field("render", &T::render).describe("Replace the placeholders and prefix the ids (see the tool description)."),
        field("values", &T::values)
            .describe(
                "Answers by input key (`{\"SERVER\": \"plc-7\"}`); missing keys take the default. Only with `render`."),
        field("mock", &T::mock).describe("Use the bundled mock services (default true). Only with `render`."),
        field("prefix", &T::prefix).describe("Id prefix (default the example id). Only with `render`.")};
};

template <>
struct RecordInfo<api::mcp::ListPackagesArgs> {
    using T = api::mcp::ListPackagesArgs;
    static constexpr std::string_view name = "ListPackagesArgs";
    static inline const auto fields =
        FieldList{field("catalogue", &T::catalogue)
                       .describe("Also fetch the catalogue (needs network access to packages.catalogue_url).")};
};

template <>
struct RecordInfo<api::mcp::InstallPackageArgs> {
    using T = api::mcp::InstallPackageArgs;
    static constexpr std::string_view name = "InstallPackageArgs";
    static inline const auto fields = FieldList{
        field("name", &T::name).required().describe("Catalogue name, e.g. `com.kelmco.payments-webhooks`."),
        field("version", &T::version).describe("Version to install (default: the latest listed)."),
        field("upgrade", &T::upgrade).describe("Upgrade the installed package instead of installing (default false).")};
};

template <>
struct RecordInfo<api::mcp::PackageNameArgs> {
    using T = api::mcp::PackageNameArgs;
    static constexpr std::string_view name = "PackageNameArgs";
    static inline const auto fields =
        FieldList{field("name", &T::name).required().describe("Package name, e.g. `com.kelmco.payments-webhooks`.")};
};

template <>
struct RecordInfo<api::mcp::ListVersionsArgs> {
    using T = api::mcp::ListVersionsArgs;
    static constexpr std::string_view name = "ListVersionsArgs";
    static inline const auto fields =
        FieldList{field("limit", &T::limit).describe("How many versions, newest first (default 50, at most 500)."),
                   field("before", &T::before).describe("Only versions numbered below this one (paging).")};
};

template <>
struct RecordInfo<api::mcp::VersionArgs> {
    using T = api::mcp::VersionArgs;
    static constexpr std::string_view name = "VersionArgs";
    static inline const auto fields =
        FieldList{field("number", &T::number).required().describe("The version number (from list_versions).")};
};

template <>
struct RecordInfo<api::mcp::DiffVersionsArgs> {
    using T = api::mcp::DiffVersionsArgs;
    static constexpr std::string_view name = "DiffVersionsArgs";
    static inline const auto fields =
        FieldList{field("from", &T::from).required().describe("The older version number."),
                   field("to", &T::to).describe("The newer version number (default: the live flow).")};
};

template <>
struct RecordInfo<api::mcp::UpsertAppArgs> {
    using T = api::mcp::UpsertAppArgs;
    static constexpr std::string_view name = "UpsertAppArgs";
    static inline const auto fields = FieldList{
        field("app", &T::app).required().describe("The full app definition (JSON object)."),
        field("if_rev", &T::if_rev).describe("Reject the save unless the stored draft is at this revision.")};
};

template <>
struct RecordInfo<api::mcp::SlaHealthArgs> {
    using T = api::mcp::SlaHealthArgs;
    static constexpr std::string_view name = "SlaHealthArgs";
    // The member is a free string and the accepted ranges stand only in this text, so a new range
    // has to be added here as well as where the string is interpreted.
    static inline const auto fields =
        FieldList{field("range", &T::range).describe("`1h`, `6h`, `24h` (default), `7d`, `30d` or `90d`.")};
};

template <>
struct RecordInfo<api::mcp::MonthlyReportArgs> {
    using T = api::mcp::MonthlyReportArgs;
    static constexpr std::string_view name = "MonthlyReportArgs";
    static inline const auto fields = FieldList{
        field("month", &T::month).describe("`YYYY-MM`; default the current month."),
        field("format", &T::format).describe("`json` (default), `html` or `csv`."),
        field("part", &T::part).describe("For csv: `flows` (default), `systems`, `daily`, `breaches` or `incidents`.")};
};

template <>
struct RecordInfo<api::mcp::PublishedOpenapiArgs> {
    using T = api::mcp::PublishedOpenapiArgs;
    static constexpr std::string_view name = "PublishedOpenapiArgs";
    static inline const auto fields = FieldList{
        field("path_prefix", &T::path_prefix)
            .describe("Keep only paths starting with this prefix, e.g. `/api/hooks` or `/api/apps/finance`."),
        field("tag", &T::tag).describe("Keep only operations carrying this tag, e.g. `Webhooks`.")};
};

template <>
struct RecordInfo<api::mcp::ImportWsdlArgs> {
    using T = api::mcp::ImportWsdlArgs;
    static constexpr std::string_view name = "ImportWsdlArgs";
    static inline const auto fields =
        FieldList{field("wsdl", &T::wsdl).describe("The WSDL 1.1 document text."),
                   field("url", &T::url).describe("Or a URL to fetch (host must be on the http allowlist).")};
};

}  // namespace kelm::core
