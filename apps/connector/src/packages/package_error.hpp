// The one failure of every package operation: its kind fixes the `code`
// word and the HTTP status of the reply; what it carries makes its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::packages {

enum class PackageErrorKind : std::uint8_t {
    malformed,
    invalid,
    bad_signature,
    unsigned_refused,
    requires_newer,  // code "requires"
    already_installed,
    not_installed,
    not_newer,
    conflict,
    in_use,
    catalogue_unavailable,
    io,
};

// One use of a package item by a node of a deployed flow; `kind` is
// "subflow", "compensate", "openapi" or "event".
struct FlowRef {
    std::string node;
    std::string flow;
    std::string target;
    std::string kind;
    bool operator==(const FlowRef&) const = default;
};

class PackageError {
public:
    static PackageError malformed(std::string message);
    static PackageError invalid(std::vector<std::string> findings);
    static PackageError bad_signature(std::string message);
    static PackageError unsigned_refused(std::string message);
    static PackageError requires_newer(std::string required, std::string running);
    static PackageError already_installed(std::string installed_version);
    static PackageError not_installed(std::string name);
    static PackageError not_newer(std::string offered, std::string installed);
    static PackageError conflict(std::vector<std::string> conflicts);
    static PackageError in_use(std::vector<FlowRef> uses);
    static PackageError catalogue_unavailable(std::string message);
    static PackageError io(std::string message);

    PackageErrorKind kind() const { return kind_; }
    std::string_view code() const;
    int status() const;
    // The one-line text.
    std::string text() const;
    const std::vector<std::string>& items() const { return items_; }
    const std::vector<FlowRef>& uses() const { return uses_; }

private:
    PackageError(PackageErrorKind kind, std::vector<std::string> items) : kind_(kind), items_(std::move(items)) {}

    PackageErrorKind kind_;
    // The message, the findings or conflicts, or the versions and names the
    // text is made of.
    std::vector<std::string> items_;
    std::vector<FlowRef> uses_;
};

struct PackageErrorReply {
    int status = 500;
    nlohmann::json body;
};

// {`ok` false, `code`, `error`} and `errors`, `conflicts` or `in_use` for
// the kinds that carry lists.
PackageErrorReply package_error_reply(const PackageError& error);

// The reply of a change: the request's audit detail `error` is set to the
// text first. `Audit` is the request's audit context (anything with
// `set(key, json)`).
template <class Audit>
PackageErrorReply package_error_audited(Audit& audit, const PackageError& error) {
    audit.set("error", nlohmann::json(error.text()));
    return package_error_reply(error);
}

}  // namespace kelm::packages
