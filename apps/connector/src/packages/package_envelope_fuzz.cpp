// Fuzz target for the package file reader: any input either reads as an
// envelope or fails with one of the reader's messages; an envelope read
// writes back to text that reads as the same signed bytes, and its payload
// and signature fields never crash the readers after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "packages/canonical_json.hpp"
#include "packages/package_file.hpp"
#include "packages/signature.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "package_envelope_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::packages;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = Envelope::parse(text);
    if (!envelope) {
        const auto& m = envelope.error().message;
        if (!m.starts_with("not a package file: ") && !m.starts_with("unsupported package format '") &&
            !m.starts_with("the package is larger than "))
            fault("unexpected message", m);
        return 0;
    }
    const std::string signed_bytes = canonical_json(envelope->payload);
    auto back = Envelope::parse(envelope_text(*envelope));
    if (!back) fault("written envelope does not read", back.error().message);
    if (canonical_json(back->payload) != signed_bytes) fault("signed bytes changed on rewrite", signed_bytes);
    if (back->signature != envelope->signature || back->key_id != envelope->key_id)
        fault("signature fields changed on rewrite", signed_bytes);

    if (auto payload = Payload::from_envelope(*envelope)) {
        if (!Payload::from_envelope(Envelope{envelope->format, payload_to_json(*payload), {}, {}}))
            fault("written payload does not read", signed_bytes);
    } else if (!payload.error().message.starts_with("malformed package payload: ")) {
        fault("unexpected payload message", payload.error().message);
    }
    static const Keyring ring = Keyring::official(PublisherKey{});
    (void)verify_envelope(*envelope, ring);
    return 0;
}
