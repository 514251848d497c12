// Raw deflate through zlib and zstd frames through libzstd.
#include "api/dashboard_codec.hpp"

#include <array>
#include <memory>

#include <zlib.h>
#include <zstd.h>

namespace kelm::api {
namespace {

constexpr std::size_t kStep = 8192;
constexpr int kRawWindowBits = -15;  // negative: no zlib header or trailer

// All input is handed over at once and the output is drained through one fixed window, so the loop
// ends only on the end-of-stream code.
Result<std::string> deflate_raw(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kRawWindowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("deflate could not start");
    std::string out;
    std::array<unsigned char, kStep> buf{};
    // zlib declares its input pointer non-const, though deflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = buf.data();
        z.avail_out = buf.size();
        // With Z_FINISH, Z_OK or Z_BUF_ERROR here means the window filled before the stream ended;
        // the next round empties it and carries on.
        rc = deflate(&z, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            return fail("deflate failed");
        }
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    }
    deflateEnd(&z);
    return out;
}

Result<std::string> inflate_raw(std::string_view data) {
    z_stream z{};
    if (inflateInit2(&z, kRawWindowBits) != Z_OK) return fail("inflate could not start");
    std::string out;
    std::array<unsigned char, kStep> buf{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        // A full window with no input left is not yet a failure, since inflate may still hold
        // output; another round either delivers it or returns an error code. Empty input makes no
        // progress and fails on the first round.
        z.next_out = buf.data();
        z.avail_out = buf.size();
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
        if (rc == Z_STREAM_END) break;
        // Out of input before the end of the stream, or corrupt data.
        if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
            inflateEnd(&z);
            return fail("embedded file is not valid deflate data");
        }
    }
    inflateEnd(&z);
    return out;
}

Result<std::string> zstd_compress(std::string_view data) {
    // The bound is the worst-case compressed size, so the single call has enough room; the string
    // is then cut to the real length.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19);
    if (ZSTD_isError(n)) return fail(std::string("zstd failed: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

Result<std::string> zstd_decompress(std::string_view data) {
    // The deleter frees the context on every return, including the error returns inside the loop.
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!ctx) return fail("zstd could not start");
    std::string out;
    std::array<char, kStep> buf{};
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // Starting at 1 forces a first round, so empty input reaches the cut-short check instead of
    // passing as an empty file.
    std::size_t left = 1;
    while (in.pos < in.size || left != 0) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        // The result is 0 once a frame is fully decoded and flushed, otherwise a hint that more is
        // to come. At most 8192 bytes leave per round, so a 20,000-byte file takes at least three.
        left = ZSTD_decompressStream(ctx.get(), &o, &in);
        if (ZSTD_isError(left)) return fail("embedded file is not a valid zstd frame");
        out.append(buf.data(), o.pos);
        // No input left and the window not filled: the frame is cut short.
        if (in.pos == in.size && left != 0 && o.pos < o.size) return fail("embedded file is not a valid zstd frame");
    }
    return out;
}

}  // namespace

// Every method other than zstd takes the deflate path, and decompress_asset splits the same way,
// so the two stay inverse to each other.
Result<std::string> compress_asset(std::string_view data, AssetCompression method) {
    return method == AssetCompression::zstd ? zstd_compress(data) : deflate_raw(data);
}

Result<std::string> decompress_asset(std::string_view data, AssetCompression method) {
    return method == AssetCompression::zstd ? zstd_decompress(data) : inflate_raw(data);
}

}  // namespace kelm::api
