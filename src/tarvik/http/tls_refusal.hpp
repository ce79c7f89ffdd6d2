#pragma once
// Whether a TLS handshake failed because the two ends cannot agree (no
// common protocol version or cipher, a port that does not speak TLS) or a
// certificate was refused, on either side: then another attempt meets the
// same refusal. A handshake cut on the way (a reset, a closed connection)
// is not one. libcurl gives only the text of OpenSSL's error, whose packed
// code ("error:0A00042E:") names the reason.

#include <string_view>

namespace tarvik::http {

bool tls_refusal(std::string_view reason);

}  // namespace tarvik::http
