/*
 * Creates, changes and removes the monitored items of a subscription. The four services share one
 * course: decode, find the session, find the subscription in it, check the number of operations,
 * then treat the items one by one. A problem with the request as a whole gives a fault, while a
 * problem with one item gives a bad status in its place in the result list, and the others go on.
 * Items live in the subscription's map, and session->monitored_items counts them over all
 * subscriptions of the session, so adding and erasing must keep the two in step.
 */
#include "server/server_monitored_item_services.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "server/server_attribute_services.hpp"
#include "server/server_publishing.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua::monitored_item_services {

namespace msg = server_msg;

namespace {

// Sets what create and modify have in common and bounds it; id, mode, filter and timestamps are
// left to the callers. With a minimum of 100 ms, a requested -1 becomes 100 and 5,000,000 becomes
// 3,600,000, one hour. A queue size of 0 becomes 1 and 500 becomes 100.
void apply_parameters(const ServerLimits& limits, const msg::MonitoringParameters& p, MonitoredItem& item) {
    item.client_handle = p.client_handle;
    // NaN has no useful order for std::max, so it is caught first. Infinity takes the same branch
    // and gets the minimum, not the hour.
    item.sampling_ms = std::isfinite(p.sampling_interval)
                           ? std::max(p.sampling_interval, limits.min_sampling_interval_ms)
                           : limits.min_sampling_interval_ms;
    // This comes last, so the hour holds even if the configured minimum is longer.
    item.sampling_ms = std::min(item.sampling_ms, 3'600'000.0);
    item.queue_size = std::clamp<std::uint32_t>(p.queue_size, 1, 100);
    item.discard_oldest = p.discard_oldest;
}

// The filter an item asked for, as this server applies it, or why it is refused. Percent deadbands need an
// EURange, which no node here has; event and aggregate filters do not go with a Value.
StatusCode read_filter(const ReadValueId& item, const ExtensionObject& filter, DataChangeFilter& out) {
    // Reset first, so that an item without a filter gets the defaults and a refusal leaves no
    // half-read filter behind. The members are set only after the last check.
    out = DataChangeFilter{};
    if (filter.type_id.is_null() && filter.encoding == ExtensionObject::Encoding::none) return status::Good;
    // Reached only when some filter was sent. The type must be the plain data type id
    // DataChangeFilter of namespace 0, and the attribute must be Value.
    if (item.attribute_id != kAttributeValue || filter.type_id != n0(type_id::DataChangeFilter)) {
        return status::BadFilterNotAllowed;
    }
    if (filter.encoding != ExtensionObject::Encoding::binary) return status::BadMonitoredItemFilterInvalid;
    Decoder d(filter.body);
    const std::int32_t trigger = d.int32();
    const std::uint32_t deadband = d.uint32();
    const double value = d.float64();
    // The decoder is asked once, after all three reads, so a body that is too short ends here
    // whichever field it broke off in.
    if (!d.ok() || trigger < 0 || trigger > 2) return status::BadMonitoredItemFilterInvalid;
    // Written as !(value >= 0) because NaN fails every comparison: value < 0 would let it through.
    // Trigger 1, deadband 1 and value 0.5 pass all checks, but deadband 3 or value -0.5 stops
    // here.
    if (deadband > 2 || !(value >= 0)) return status::BadDeadbandFilterInvalid;
    if (static_cast<DeadbandType>(deadband) == DeadbandType::percent) return status::BadMonitoredItemFilterUnsupported;
    out.trigger = static_cast<DataChangeTrigger>(trigger);
    out.deadband_type = static_cast<DeadbandType>(deadband);
    out.deadband_value = value;
    return status::Good;
}

}  // namespace

std::vector<std::uint8_t> create_monitored_items(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_create_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    // Only this session's own subscriptions are searched, so an id that belongs to another session
    // is answered as invalid.
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.items.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.items.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    if (request.timestamps < 0 || request.timestamps > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    // One counter for the whole process, so item ids do not repeat between subscriptions or
    // sessions. It starts at 1, which leaves 0 for the id of a refused item.
    static std::atomic<std::uint32_t> next_id{1};
    Encoder e;
    e.node_id(n0(msg::id::CreateMonitoredItemsResponse));
    encode(e, response_header(request.header));
    // The array length is written ahead of the results, so each pass of the loop must write
    // exactly one result, refused or not.
    e.int32(static_cast<std::int32_t>(request.items.size()));
    for (const auto& c : request.items) {
        StatusCode result;
        MonitoredItem item;
        // Tested again for each item because the count grows inside the loop. With a limit of 10
        // and 9 items held, a request for three valid items gets one Good and two
        // BadTooManyMonitoredItems.
        if (session->monitored_items >= context.config.limits.monitored_items_per_session) {
            result = msg::code::BadTooManyMonitoredItems;
        } else if (c.mode < 0 || c.mode > 2) {
            result = msg::code::BadMonitoringModeInvalid;
        } else {
            // A trial read finds out whether the item can exist at all. Only the four statuses
            // below refuse it; any other bad status may pass with time, so the item is created and
            // can report it.
            const DataValue probe = attribute_services::read_item(context, c.item, TimestampsToReturn::neither);
            if (probe.status &&
                (*probe.status == status::BadNodeIdUnknown || *probe.status == status::BadAttributeIdInvalid ||
                 *probe.status == msg::code::BadIndexRangeInvalid ||
                 *probe.status == msg::code::BadDataEncodingInvalid)) {
                result = *probe.status;
            } else {
                result = read_filter(c.item, c.parameters.filter, item.filter);
            }
        }
        if (!result.is_bad()) {
            item.id = next_id.fetch_add(1);
            item.item = c.item;
            item.mode = c.mode;
            item.timestamps = static_cast<TimestampsToReturn>(request.timestamps);
            apply_parameters(context.config.limits, c.parameters, item);
            // Due at once, so the first value does not wait for a full sampling interval.
            item.next_sample = Clock::now();
            ++session->monitored_items;
        }
        e.status_code(result);
        e.uint32(item.id);
        // Interval and queue size are the revised figures, or 0 for a refused item.
        e.float64(result.is_bad() ? 0 : item.sampling_ms);
        e.uint32(result.is_bad() ? 0 : item.queue_size);
        e.extension_object(ExtensionObject{});
        // Must follow the encoding above, since the item is moved from here.
        if (!result.is_bad()) sub->second.items.emplace(item.id, std::move(item));
    }
    // A length of -1 is a null array: no diagnostic infos. The other answers in this file end the
    // same way.
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> modify_monitored_items(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_modify_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.items.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.items.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    if (request.timestamps < 0 || request.timestamps > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    Encoder e;
    e.node_id(n0(msg::id::ModifyMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.items.size()));
    for (const auto& m : request.items) {
        auto it = sub->second.items.find(m.id);
        // Read into a local so that a refused filter cannot touch the one in use. An unknown id is
        // caught before the iterator is dereferenced.
        DataChangeFilter filter;
        const StatusCode refused = it == sub->second.items.end()
                                       ? msg::code::BadMonitoredItemIdInvalid
                                       : read_filter(it->second.item, m.parameters.filter, filter);
        if (refused.is_bad()) {
            // A refused change leaves the item as it was.
            e.status_code(refused);
            e.float64(0);
            e.uint32(0);
        } else {
            apply_parameters(context.config.limits, m.parameters, it->second);
            // The filter is replaced, not merged: a modify that sends none puts the item back to
            // the default filter.
            it->second.filter = filter;
            it->second.timestamps = static_cast<TimestampsToReturn>(request.timestamps);
            // Needs the new sampling_ms, so it must come after apply_parameters.
            it->second.next_sample = publishing::due_by(it->second.next_sample, it->second.sampling_ms);
            // Called last, when the item already holds its new queue size, filter and timing.
            publishing::item_modified(sub->second, it->second);
            e.status_code(status::Good);
            e.float64(it->second.sampling_ms);
            e.uint32(it->second.queue_size);
        }
        e.extension_object(ExtensionObject{});
    }
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> set_monitoring_mode(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_set_monitoring_mode(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.ids.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    // One mode serves the whole request, so a bad one is a fault here, whereas
    // create_monitored_items refuses single items for it.
    if (request.mode < 0 || request.mode > 2) return fault(request.header, msg::code::BadMonitoringModeInvalid);
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        auto it = sub->second.items.find(id);
        if (it == sub->second.items.end()) {
            results.push_back(msg::code::BadMonitoredItemIdInvalid);
        } else {
            // An item that starts reporting reports what it holds then, even
            // unchanged: the client never had the samples taken meanwhile.
            if (request.mode == 2 && it->second.mode != 2) {
                // Without the stored last value there is nothing to compare the next sample with,
                // and the clock's epoch as due time lies in the past. An item already reporting is
                // left alone, so repeating the request or the id does not cause another report.
                it->second.last.reset();
                it->second.next_sample = Clock::time_point{};
            }
            // Set after the test above, which needs the old mode.
            it->second.mode = request.mode;
            results.push_back(status::Good);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::SetMonitoringModeResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> delete_monitored_items(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_delete_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.ids.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        // An id listed twice is erased once: ids 7 and 7 give Good, then
        // BadMonitoredItemIdInvalid, and the session's count drops by one. Lowering it without an
        // erase would let the session exceed its item limit.
        if (sub->second.items.erase(id) > 0) {
            publishing::item_deleted(sub->second, id);
            --session->monitored_items;
            results.push_back(status::Good);
        } else {
            results.push_back(msg::code::BadMonitoredItemIdInvalid);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::DeleteMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

}  // namespace kelm::opcua::monitored_item_services
