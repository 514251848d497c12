/*
 * Returns an empty certificate list, whatever path and text it gets.
 */
#include "postgres/pem_certificates.hpp"

namespace kelm::postgres {
Result<std::vector<DerCertificate>> read_pem_certificates(const std::filesystem::path&, std::string_view) {
    return std::vector<DerCertificate>{};
}
}  // namespace kelm::postgres
