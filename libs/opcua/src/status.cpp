/*
 * Turns OPC UA status codes into text through a constant table. The upper 16 bits identify a code
 * and the lower 16 carry extra information, so only the upper half takes part in the lookup. A
 * code the table lacks is named by its severity, which means a caller gets a usable name for any
 * value.
 */
#include "opcua/status.hpp"

#include <fmt/format.h>

namespace kelm::opcua {

namespace {

struct NamedCode {
    std::uint32_t code;
    const char* name;
};

// Each key must have its lower 16 bits at zero, or the masked lookup can never match it. The order
// is free because the table is scanned from the start, so new codes can be added anywhere. The
// first match wins, and a second entry with the same code would never be reached.
constexpr NamedCode kNames[] = {
    {0x00000000u, "Good"},
    {0x40000000u, "Uncertain"},
    {0x80000000u, "Bad"},
    {0x80010000u, "BadUnexpectedError"},
    {0x80020000u, "BadInternalError"},
    {0x80030000u, "BadOutOfMemory"},
    {0x80050000u, "BadCommunicationError"},
    {0x80060000u, "BadEncodingError"},
    {0x80070000u, "BadDecodingError"},
    {0x80080000u, "BadEncodingLimitsExceeded"},
    {0x80090000u, "BadUnknownResponse"},
    {0x800A0000u, "BadTimeout"},
    {0x800B0000u, "BadServiceUnsupported"},
    {0x800C0000u, "BadShutdown"},
    {0x800D0000u, "BadServerNotConnected"},
    {0x800F0000u, "BadNothingToDo"},
    {0x80100000u, "BadTooManyOperations"},
    {0x80120000u, "BadCertificateInvalid"},
    {0x80130000u, "BadSecurityChecksFailed"},
    {0x80140000u, "BadCertificateTimeInvalid"},
    {0x80170000u, "BadCertificateUriInvalid"},
    {0x801A0000u, "BadCertificateUntrusted"},
    {0x801F0000u, "BadUserAccessDenied"},
    {0x80200000u, "BadIdentityTokenInvalid"},
    {0x80210000u, "BadIdentityTokenRejected"},
    {0x80220000u, "BadSecureChannelIdInvalid"},
    {0x80240000u, "BadNonceInvalid"},
    {0x80250000u, "BadSessionIdInvalid"},
    {0x80260000u, "BadSessionClosed"},
    {0x80270000u, "BadSessionNotActivated"},
    {0x802A0000u, "BadRequestHeaderInvalid"},
    {0x802B0000u, "BadTimestampsToReturnInvalid"},
    {0x80310000u, "BadNoCommunication"},
    {0x80320000u, "BadWaitingForInitialData"},
    {0x80330000u, "BadNodeIdInvalid"},
    {0x80340000u, "BadNodeIdUnknown"},
    {0x80350000u, "BadAttributeIdInvalid"},
    {0x803A0000u, "BadNotReadable"},
    {0x803C0000u, "BadOutOfRange"},
    {0x80540000u, "BadSecurityModeRejected"},
    {0x80550000u, "BadSecurityPolicyRejected"},
    {0x80560000u, "BadTooManySessions"},
    {0x80580000u, "BadApplicationSignatureInvalid"},
    {0x80740000u, "BadTypeMismatch"},
    {0x807D0000u, "BadTcpServerTooBusy"},
    {0x807E0000u, "BadTcpMessageTypeInvalid"},
    {0x807F0000u, "BadTcpSecureChannelUnknown"},
    {0x80800000u, "BadTcpMessageTooLarge"},
    {0x80810000u, "BadTcpNotEnoughResources"},
    {0x80820000u, "BadTcpInternalError"},
    {0x80830000u, "BadTcpEndpointUrlInvalid"},
    {0x80840000u, "BadRequestInterrupted"},
    {0x80850000u, "BadRequestTimeout"},
    {0x80860000u, "BadSecureChannelClosed"},
    {0x80870000u, "BadSecureChannelTokenUnknown"},
    {0x80880000u, "BadSequenceNumberInvalid"},
    {0x80AC0000u, "BadConnectionRejected"},
    {0x80AD0000u, "BadDisconnect"},
    {0x80AE0000u, "BadConnectionClosed"},
    {0x80B80000u, "BadRequestTooLarge"},
    {0x80B90000u, "BadResponseTooLarge"},
    {0x80BE0000u, "BadProtocolVersionUnsupported"},
    {0x81140000u, "BadCertificatePolicyCheckFailed"},
    {0x800E0000u, "BadServerHalted"},
    {0x80280000u, "BadSubscriptionIdInvalid"},
    {0x80420000u, "BadMonitoredItemIdInvalid"},
    {0x80430000u, "BadMonitoredItemFilterInvalid"},
    {0x80440000u, "BadMonitoredItemFilterUnsupported"},
    {0x80450000u, "BadFilterNotAllowed"},
    {0x80750000u, "BadMethodInvalid"},
    {0x80760000u, "BadArgumentsMissing"},
    {0x80770000u, "BadTooManySubscriptions"},
    {0x80780000u, "BadTooManyPublishRequests"},
    {0x80790000u, "BadNoSubscription"},
    {0x807A0000u, "BadSequenceNumberUnknown"},
    {0x807B0000u, "BadMessageNotAvailable"},
    {0x80890000u, "BadConfigurationError"},
    {0x808A0000u, "BadNotConnected"},
    {0x808B0000u, "BadDeviceFailure"},
    {0x808C0000u, "BadSensorFailure"},
    {0x808D0000u, "BadOutOfService"},
    {0x808E0000u, "BadDeadbandFilterInvalid"},
    {0x80DB0000u, "BadTooManyMonitoredItems"},
    {0x002D0000u, "GoodSubscriptionTransferred"},
    {0x00960000u, "GoodLocalOverride"},
    {0x408F0000u, "UncertainNoCommunicationLastUsableValue"},
    {0x40900000u, "UncertainLastUsableValue"},
    {0x40910000u, "UncertainSubstituteValue"},
    {0x40920000u, "UncertainInitialValue"},
    {0x40930000u, "UncertainSensorNotAccurate"},
    {0x40940000u, "UncertainEngineeringUnitsExceeded"},
    {0x40950000u, "UncertainSubNormal"},
};

}  // namespace

// Drops the lower half and searches for the rest: 0x800A0480 becomes 0x800A0000 and yields
// "BadTimeout". The scan is linear over the whole table when nothing matches.
std::string status_name(StatusCode code) {
    const std::uint32_t main = code.code & 0xFFFF0000u;
    for (const auto& named : kNames) {
        if (named.code == main) return named.name;
    }
    // Severity sits in the top two bits, so it can be told even for an unlisted code: 0x80FF0000
    // is in no table row and comes out as "Bad". Whatever is neither bad nor uncertain is called
    // "Good".
    if (code.is_bad()) return "Bad";
    if (code.is_uncertain()) return "Uncertain";
    return "Good";
}

// Shows the full code, including the lower bits that the name ignores, so two codes with the same
// name can still be told apart. The number is printed in decimal: 0x800A0000 gives "BadTimeout
// (2148139008)".
std::string status_text(StatusCode code) {
    return fmt::format("{} ({})", status_name(code), code.code);
}

}  // namespace kelm::opcua
