/*
 * Estimates the bytes a record holds by adding fixed overheads to the lengths of its texts,
 * walking its metadata values down through every nesting level.
 */
#include "core/machine_record_weight.hpp"

#include <nlohmann/json.hpp>

namespace kelm::core {

// Walked, not encoded: the queues weigh every record they carry.
std::size_t json_value_weight(const nlohmann::json& value) {
    // Charged for each value and again for each object key: {"ab":1} weighs 32 for the object, 32
    // + 2 for the key and 32 for the number, 98 in all.
    constexpr std::size_t kNode = 32;
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            std::size_t sum = kNode;
            for (const auto& [key, member] : value.items()) sum += kNode + key.size() + json_value_weight(member);
            return sum;
        }
        case nlohmann::json::value_t::array: {
            std::size_t sum = kNode;
            for (const auto& element : value) sum += json_value_weight(element);
            return sum;
        }
        case nlohmann::json::value_t::string: return kNode + value.get_ref<const std::string&>().size();
        case nlohmann::json::value_t::binary: return kNode + value.get_binary().size();
        // Null, booleans and numbers own nothing beyond their node.
        default: return kNode;
    }
}

std::size_t machine_record_weight(const CanonicalMachineData& record) {
    const auto text = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
    // sizeof covers the fields held in place; the rest adds text lengths and container entries.
    std::size_t sum = sizeof(CanonicalMachineData) + record.source.size() + record.machine.id.size() +
                      text(record.machine.name) + text(record.status.alarm_code) + text(record.status.alarm_message);
    for (const auto& [key, value] : record.metadata) sum += 64 + key.size() + json_value_weight(value);
    for (const auto& axis : record.axes) sum += sizeof(axis) + axis.name.size() + axis.unit.size();
    for (const auto& [key, quality] : record.value_quality) sum += 64 + key.size();
    return sum;
}

}  // namespace kelm::core
