#include "server/server_dispatch.hpp"

#include <algorithm>
#include <variant>

#include "server/server_attribute_services.hpp"
#include "server/server_discovery_services.hpp"
#include "server/server_monitored_item_services.hpp"
#include "server/server_publish_services.hpp"
#include "server/server_service_support.hpp"
#include "server/server_session_services.hpp"
#include "server/server_subscription_services.hpp"
#include "server/server_view_services.hpp"

namespace kelm::opcua {

namespace msg = server_msg;

namespace {

using Service = std::vector<std::uint8_t> (*)(ServiceContext&, Decoder&);

// The services answered at once, by request type.
Service service_of(std::uint32_t type) {
    switch (type) {
        case type_id::GetEndpointsRequest: return discovery::get_endpoints;
        case msg::id::FindServersRequest: return discovery::find_servers;
        case type_id::CreateSessionRequest: return session_services::create_session;
        case type_id::ActivateSessionRequest: return session_services::activate_session;
        case type_id::CloseSessionRequest: return session_services::close_session;
        case msg::id::BrowseRequest: return view_services::browse;
        case msg::id::BrowseNextRequest: return view_services::browse_next;
        case msg::id::TranslateRequest: return view_services::translate;
        case type_id::ReadRequest: return attribute_services::read;
        case msg::id::WriteRequest: return attribute_services::write;
        case msg::id::CreateSubscriptionRequest: return subscription_services::create_subscription;
        case msg::id::ModifySubscriptionRequest: return subscription_services::modify_subscription;
        case msg::id::SetPublishingModeRequest: return subscription_services::set_publishing_mode;
        case msg::id::DeleteSubscriptionsRequest: return subscription_services::delete_subscriptions;
        case msg::id::CreateMonitoredItemsRequest: return monitored_item_services::create_monitored_items;
        case msg::id::ModifyMonitoredItemsRequest: return monitored_item_services::modify_monitored_items;
        case msg::id::SetMonitoringModeRequest: return monitored_item_services::set_monitoring_mode;
        case msg::id::DeleteMonitoredItemsRequest: return monitored_item_services::delete_monitored_items;
        case msg::id::RepublishRequest: return publish_services::republish;
        default: return nullptr;
    }
}

// A channel without security serves discovery alone unless an endpoint
// offers policy None.
bool served_on_channel(const ServiceContext& context, std::uint32_t type) {
    if (context.channel.policy != nullptr) return true;
    if (type == type_id::GetEndpointsRequest || type == msg::id::FindServersRequest) return true;
    return std::any_of(context.config.endpoints.begin(), context.config.endpoints.end(),
                       [](const ServerEndpoint& e) { return e.security_policy_uri == kSecurityPolicyNone; });
}

// Before anyone has logged in here a request is decoded with few values to
// spend: a quarter megabyte of one-byte array elements decodes into some
// sixty megabytes, built before the session is looked up. Discovery and the
// session services need a handful.
constexpr std::size_t kValuesBeforeLogin = 4096;

// After a login, a few values for every operation a request may carry: a
// request of a million one-byte elements decodes into some 150 MB, one per
// connection at a time, while no service takes more than the operations.
std::size_t values_after_login(const ServerConfig& config) {
    const std::size_t operations = std::max<std::uint32_t>(config.limits.operations_per_request, 1);
    return std::min(kMaxArrayElements, 16 * operations + kValuesBeforeLogin);
}

}  // namespace

void dispatch_request(ServiceContext& context, std::uint32_t request_id, std::span<const std::uint8_t> bytes) {
    Decoder d(bytes, context.sessions.any_activated() ? values_after_login(context.config) : kValuesBeforeLogin);
    const NodeId type = d.node_id();
    const auto* number = std::get_if<std::uint32_t>(&type.identifier);
    std::vector<std::uint8_t> out;
    if (!d.ok() || type.namespace_index != 0 || number == nullptr) {
        out = fault(RequestHeader{}, status::BadDecodingError);
    } else if (!served_on_channel(context, *number)) {
        out = fault(decode_request_header(d), status::BadSecurityPolicyRejected);
    } else if (*number == msg::id::PublishRequest) {
        auto now = publish_services::publish(context, request_id, d);
        if (!now) return;
        out = std::move(*now);
    } else if (Service service = service_of(*number); service != nullptr) {
        out = service(context, d);
    } else {
        const auto header = decode_request_header(d);
        out = fault(header, d.ok() ? status::BadServiceUnsupported : status::BadDecodingError);
    }
    context.outbox.push_back(Outgoing{request_id, std::move(out)});
}

}  // namespace kelm::opcua
