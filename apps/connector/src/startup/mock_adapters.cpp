/*
 * Puts one shared mock registry behind two interfaces, one for the flow engine and one for mocked
 * nodes. The flow side checks a flow's mocks and installs them under the flow origin; the node
 * side looks services up at the moment of each call, so a new install reaches nodes without
 * rebuilding their adapter. Both adapters hold a plain reference, so the registry must outlive
 * them and any serve() still suspended. Their methods are const yet can change the registry, as
 * constness does not pass through the reference.
 */
#include "startup/mock_adapters.hpp"

#include <variant>

#include "mock/mock_engine.hpp"

namespace kelm::startup {

namespace {

class FlowMocks final : public pipeline::deploy::MockServices {
public:
    explicit FlowMocks(mock::MockServices& registry) : registry_(registry) {}

    // The deployed flow's own services are not the registry's: the flow
    // check compares the next flow with mocks.json alone.
    std::vector<std::string> registry_names() const override { return registry_.file_names(); }

    // Only validates: nothing is installed, and the caller gets either the service names or the
    // full list of errors.
    std::expected<std::vector<std::string>, std::vector<std::string>> check_flow_mocks(
        const nlohmann::json& mocks) const override {
        auto checked = mock::check_mock_services(mocks);
        if (!checked) return std::unexpected(std::move(checked.error()));
        std::vector<std::string> names;
        for (const auto& [name, service] : *checked) names.push_back(name);
        return names;
    }

    // Always installs, even an empty map. A null pointer, a JSON null or faulty mocks therefore
    // clear the services of the flow deployed before, and leave those of the file origin in place.
    void install_flow_mocks(const nlohmann::json* mocks) const override {
        mock::MockServiceMap services;
        if (mocks && !mocks->is_null())
            if (auto checked = mock::check_mock_services(*mocks)) services = std::move(*checked);
        registry_.install(mock::MockOrigin::flow, std::move(services));
    }

private:
    mock::MockServices& registry_;
};

class NodeMocks final : public pipeline::nodes::http::MockServices {
public:
    explicit NodeMocks(mock::MockServices& registry) : registry_(registry) {}

    std::vector<std::string> names() const override { return registry_.names(); }
    bool contains(std::string_view name) const override { return registry_.find(name).has_value(); }

    // Both parameters are taken by value, so they live in the coroutine's frame across suspension
    // and their parts can be moved on.
    boost::asio::awaitable<std::optional<pipeline::nodes::http::MockAnswer>> serve(
        std::string name, pipeline::nodes::http::MockRequest request) const override {
        // An absent query or body becomes an empty string, so the registry side cannot tell absent
        // from empty.
        mock::MockRequest call{.method = std::move(request.method),
                               .path = std::move(request.path),
                               .query = request.query.value_or(std::string()),
                               .headers = std::move(request.headers),
                               .body = request.body.value_or(std::string()),
                               .node = std::move(request.node_id),
                               .record_masks = std::move(request.record_masks)};
        auto outcome = co_await mock::serve_mock_request(registry_, std::move(name), std::move(call));
        auto* reply = std::get_if<mock::MockReply>(&outcome);
        // Any outcome other than a reply reaches the node as an empty optional, without its
        // reason.
        if (!reply) co_return std::nullopt;
        co_return pipeline::nodes::http::MockAnswer{
            .status = reply->status, .content_type = std::move(reply->content_type), .body = std::move(reply->body)};
    }

private:
    mock::MockServices& registry_;
};

}  // namespace

std::shared_ptr<const pipeline::deploy::MockServices> flow_mock_services(mock::MockServices& registry) {
    return std::make_shared<const FlowMocks>(registry);
}

std::shared_ptr<const pipeline::nodes::http::MockServices> node_mock_services(mock::MockServices& registry) {
    return std::make_shared<const NodeMocks>(registry);
}

}  // namespace kelm::startup
