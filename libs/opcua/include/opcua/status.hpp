// OPC UA status codes with the standard symbolic names of the codes this
// stack produces or acts on.
#pragma once

#include <cstdint>
#include <string>

#include "opcua/types.hpp"

namespace kelm::opcua::status {

// The upper 16 bits of a code identify the condition, and the top two bits alone give its
// severity, which is what StatusCode's is_good(), is_uncertain() and is_bad() test. The low 16
// bits carry extra information about a result. Comparing with == takes in all 32 bits, so a
// received 0x800A0400 is bad and is named like BadTimeout (0x800A0000), yet does not equal that
// constant.
inline constexpr StatusCode Good{0x00000000};
inline constexpr StatusCode Uncertain{0x40000000};
// is_bad() looks at bit 31 alone, so a code starting with the bits 11, such as 0xC0000000, counts
// as bad too.
inline constexpr StatusCode Bad{0x80000000};
inline constexpr StatusCode BadUnexpectedError{0x80010000};
inline constexpr StatusCode BadInternalError{0x80020000};
inline constexpr StatusCode BadOutOfMemory{0x80030000};
inline constexpr StatusCode BadCommunicationError{0x80050000};
inline constexpr StatusCode BadEncodingError{0x80060000};
inline constexpr StatusCode BadDecodingError{0x80070000};
inline constexpr StatusCode BadEncodingLimitsExceeded{0x80080000};
inline constexpr StatusCode BadUnknownResponse{0x80090000};
// TcpSocket::receive_exact gives this when its deadline passes, and BadConnectionClosed when the
// peer closes first, so a caller can tell a silent peer from one that has gone. BadRequestTimeout
// is a different code and needs its own comparison.
inline constexpr StatusCode BadTimeout{0x800A0000};
inline constexpr StatusCode BadServiceUnsupported{0x800B0000};
inline constexpr StatusCode BadShutdown{0x800C0000};
inline constexpr StatusCode BadServerNotConnected{0x800D0000};
inline constexpr StatusCode BadNothingToDo{0x800F0000};
inline constexpr StatusCode BadTooManyOperations{0x80100000};
inline constexpr StatusCode BadCertificateInvalid{0x80120000};
inline constexpr StatusCode BadSecurityChecksFailed{0x80130000};
inline constexpr StatusCode BadCertificateTimeInvalid{0x80140000};
inline constexpr StatusCode BadCertificateUriInvalid{0x80170000};
inline constexpr StatusCode BadCertificateUntrusted{0x801A0000};
inline constexpr StatusCode BadUserAccessDenied{0x801F0000};
inline constexpr StatusCode BadIdentityTokenInvalid{0x80200000};
inline constexpr StatusCode BadIdentityTokenRejected{0x80210000};
inline constexpr StatusCode BadSecureChannelIdInvalid{0x80220000};
inline constexpr StatusCode BadNonceInvalid{0x80240000};
inline constexpr StatusCode BadSessionIdInvalid{0x80250000};
inline constexpr StatusCode BadSessionClosed{0x80260000};
inline constexpr StatusCode BadSessionNotActivated{0x80270000};
inline constexpr StatusCode BadRequestHeaderInvalid{0x802A0000};
inline constexpr StatusCode BadTimestampsToReturnInvalid{0x802B0000};
inline constexpr StatusCode BadNoCommunication{0x80310000};
inline constexpr StatusCode BadWaitingForInitialData{0x80320000};
inline constexpr StatusCode BadNodeIdInvalid{0x80330000};
inline constexpr StatusCode BadNodeIdUnknown{0x80340000};
inline constexpr StatusCode BadAttributeIdInvalid{0x80350000};
inline constexpr StatusCode BadNotReadable{0x803A0000};
inline constexpr StatusCode BadSecurityModeRejected{0x80540000};
inline constexpr StatusCode BadSecurityPolicyRejected{0x80550000};
inline constexpr StatusCode BadTooManySessions{0x80560000};
inline constexpr StatusCode BadApplicationSignatureInvalid{0x80580000};
inline constexpr StatusCode BadTypeMismatch{0x80740000};
inline constexpr StatusCode BadTcpServerTooBusy{0x807D0000};
inline constexpr StatusCode BadTcpMessageTypeInvalid{0x807E0000};
inline constexpr StatusCode BadTcpSecureChannelUnknown{0x807F0000};
inline constexpr StatusCode BadTcpMessageTooLarge{0x80800000};
inline constexpr StatusCode BadTcpNotEnoughResources{0x80810000};
inline constexpr StatusCode BadTcpInternalError{0x80820000};
inline constexpr StatusCode BadTcpEndpointUrlInvalid{0x80830000};
inline constexpr StatusCode BadRequestInterrupted{0x80840000};
inline constexpr StatusCode BadRequestTimeout{0x80850000};
inline constexpr StatusCode BadSecureChannelClosed{0x80860000};
inline constexpr StatusCode BadSecureChannelTokenUnknown{0x80870000};
inline constexpr StatusCode BadSequenceNumberInvalid{0x80880000};
inline constexpr StatusCode BadConnectionRejected{0x80AC0000};
inline constexpr StatusCode BadDisconnect{0x80AD0000};
inline constexpr StatusCode BadConnectionClosed{0x80AE0000};
// split_message refuses with this code before anything is sent, when a message exceeds the size or
// the chunk count the peer accepts. BadTcpMessageTooLarge is a separate code, so handling one does
// not cover the other.
inline constexpr StatusCode BadRequestTooLarge{0x80B80000};
inline constexpr StatusCode BadResponseTooLarge{0x80B90000};
inline constexpr StatusCode BadProtocolVersionUnsupported{0x80BE0000};
// The identifying part is a full 16 bits: masking with 0x00FF0000 would turn 0x8114 into 0x14, the
// same as BadCertificateTimeInvalid (0x8014).
inline constexpr StatusCode BadCertificatePolicyCheckFailed{0x81140000};
// From here on the codes no longer follow on in numeric order: 0x800E0000 belongs between
// BadServerNotConnected and BadNothingToDo. Look through the whole list before adding a code, and
// do not rely on its order for a search.
inline constexpr StatusCode BadServerHalted{0x800E0000};
inline constexpr StatusCode BadSubscriptionIdInvalid{0x80280000};
inline constexpr StatusCode BadMonitoredItemIdInvalid{0x80420000};
inline constexpr StatusCode BadMonitoredItemFilterInvalid{0x80430000};
inline constexpr StatusCode BadMonitoredItemFilterUnsupported{0x80440000};
inline constexpr StatusCode BadFilterNotAllowed{0x80450000};
inline constexpr StatusCode BadMethodInvalid{0x80750000};
inline constexpr StatusCode BadArgumentsMissing{0x80760000};
inline constexpr StatusCode BadTooManySubscriptions{0x80770000};
inline constexpr StatusCode BadTooManyPublishRequests{0x80780000};
inline constexpr StatusCode BadNoSubscription{0x80790000};
inline constexpr StatusCode BadSequenceNumberUnknown{0x807A0000};
inline constexpr StatusCode BadMessageNotAvailable{0x807B0000};
// Not the same value as BadServerNotConnected (0x800D0000); code that reacts to a lost connection
// has to name each code it means.
inline constexpr StatusCode BadNotConnected{0x808A0000};
inline constexpr StatusCode BadDeadbandFilterInvalid{0x808E0000};
inline constexpr StatusCode BadTooManyMonitoredItems{0x80DB0000};
// Not zero, yet good: 0x002D0000 & 0xC0000000 is 0. Success is therefore tested with is_good(), as
// a comparison with Good would take this code for a failure.
inline constexpr StatusCode GoodSubscriptionTransferred{0x002D0000};
// The Uncertain codes have 01 as their top bits, so is_good() and is_bad() are both false for
// them. A check for !is_bad() lets such a value through, while a check for is_good() drops it.
inline constexpr StatusCode UncertainLastUsableValue{0x40900000};
inline constexpr StatusCode UncertainInitialValue{0x40920000};
inline constexpr StatusCode UncertainSensorNotAccurate{0x40930000};

}  // namespace kelm::opcua::status

namespace kelm::opcua {

// The symbolic name of a known code (the low 16 info bits ignored), else
// "Good", "Uncertain" or "Bad" by its severity.
std::string status_name(StatusCode code);
// "<name> (<decimal code>)", as status texts show a code.
std::string status_text(StatusCode code);

}  // namespace kelm::opcua
