/*
 * Supplies the tests with an MD5 worked out by OpenSSL directly and with an HTTP answer that can
 * break off before its announced length.
 */
#include "support/content.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace testing_support {

std::string reference_md5(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        // The high half of the byte goes first, so 0xA7 becomes "a7".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

void send_body_cut_after(httplib::Response& res, std::string body, size_t cut_after) {
    const size_t size = body.size();
    res.set_content_provider(size, "application/octet-stream",
                             [body = std::move(body), cut_after](size_t offset, size_t length,
                                                                 httplib::DataSink& sink) {
                                 if (offset >= cut_after) return false;  // drops the connection
                                 // With a 200000-byte body and cut_after 100000, the writes are
                                 // 65536 and 34464 bytes, and the next call, at offset 100000,
                                 // returns false. The check above keeps the subtraction from
                                 // wrapping.
                                 const size_t n = std::min({length, size_t(65536), cut_after - offset});
                                 sink.write(body.data() + offset, n);
                                 return true;
                             });
}

}  // namespace testing_support
