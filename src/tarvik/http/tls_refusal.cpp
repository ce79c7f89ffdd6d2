/*
 * Reads the OpenSSL error codes out of a failure text and tells whether one of them is a TLS
 * refusal listed in REFUSALS; codes from other libraries and other reasons do not count.
 */
#include "tarvik/http/tls_refusal.hpp"

#include <openssl/err.h>
#include <openssl/sslerr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace tarvik::http {
namespace {

constexpr std::array REFUSALS = {
    SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,  SSL_R_UNSUPPORTED_PROTOCOL,
    SSL_R_NO_PROTOCOLS_AVAILABLE,        SSL_R_VERSION_TOO_LOW,
    SSL_R_VERSION_TOO_HIGH,              SSL_R_WRONG_SSL_VERSION,
    SSL_R_WRONG_VERSION_NUMBER,          SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE,
    SSL_R_NO_SHARED_CIPHER,              SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY,
    SSL_R_CERTIFICATE_VERIFY_FAILED,     SSL_R_SSLV3_ALERT_BAD_CERTIFICATE,
    SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED,
    SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN,
    SSL_R_TLSV1_ALERT_UNKNOWN_CA,        SSL_R_TLSV1_ALERT_ACCESS_DENIED,
};

}  // namespace

bool tls_refusal(std::string_view reason) {
    constexpr std::string_view MARK = "error:";
    for (size_t at = reason.find(MARK); at != std::string_view::npos; at = reason.find(MARK, at + 1)) {
        const std::string_view digits = reason.substr(at + MARK.size(), 8);
        if (digits.size() != 8) continue;
        uint32_t code = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
        // All eight characters must be hex digits, or the search moves on to the next "error:"; a
        // text may hold several codes.
        if (error != std::errc() || end != digits.data() + digits.size()) continue;
        // OpenSSL 3 keeps the library in bits 23-30, 1.1 in bits 24-31; the
        // reasons of the TLS library fit in the low 12 bits of both.
        const bool from_tls = ((code >> 23) & 0xFF) == ERR_LIB_SSL || (code >> 24) == ERR_LIB_SSL;
        // For "error:0A000086", 0x0A000086 >> 23 is 20, the TLS library, and the low bits 0x086 =
        // 134 are the reason for a failed certificate check, so it counts.
        const int why = static_cast<int>(code & 0xFFF);
        if (from_tls && std::find(REFUSALS.begin(), REFUSALS.end(), why) != REFUSALS.end()) return true;
    }
    return false;
}

}  // namespace tarvik::http
