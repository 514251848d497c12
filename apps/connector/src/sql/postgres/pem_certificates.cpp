/*
 * Reads a whole file into memory, has OpenSSL cut it into PEM blocks and keeps the decoded bytes
 * of the certificate blocks. A read failure carries the system's error text as its cause, a parse
 * failure the reason OpenSSL queued. That error queue is shared state: it is emptied before the
 * walk, because the normal end of the file is recognised only by the error the last read leaves
 * there.
 */
#include "sql/postgres/pem_certificates.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace kelm::postgres {

std::string openssl_reason(std::string_view when_none) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(when_none);
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

Result<std::vector<DerCertificate>> read_pem_certificates(const std::filesystem::path& path, std::string_view setting) {
    std::string pem;
    {
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
        // errno is taken right after fopen, before another call can overwrite it.
        int read_error = file ? 0 : errno;
        char buffer[8192];
        while (file && read_error == 0) {
            const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
            pem.append(buffer, got);
            // A short read means end of file or an error, and only ferror tells them apart. A file
            // of exactly 8192 bytes takes a second read that gets 0.
            if (got < sizeof buffer) {
                if (std::ferror(file.get())) read_error = errno != 0 ? errno : EIO;
                break;
            }
        }
        if (read_error != 0) {
            Error error(fmt::format("postgres.{}: cannot read {}", setting, path.string()));
            return fail(std::move(error.caused_by(std::strerror(read_error))));
        }
    }

    // The BIO reads straight from `pem` without copying it, so `pem` must stay alive and unchanged
    // until the walk ends.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::vector<DerCertificate> certificates;
    ERR_clear_error();
    // Walk every PEM block in file order; blocks of other kinds (keys,
    // parameters) are passed over, a malformed block fails the file.
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 0) {
            // Peeking leaves the queue as it is, so openssl_reason can still take the reason from
            // it below.
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            Error error(fmt::format("postgres.{}: invalid PEM in {}", setting, path.string()));
            return fail(std::move(error.caused_by(openssl_reason("malformed PEM block"))));
        }
        const std::string_view kind(name);
        if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") {
            certificates.emplace_back(data, data + length);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    if (certificates.empty()) return fail(fmt::format("postgres.{}: no certificates in {}", setting, path.string()));
    return certificates;
}

}  // namespace kelm::postgres
