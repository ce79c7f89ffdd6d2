#pragma once
// Content helpers shared by the transfer tests: an independent MD5 to compare
// against, and a body that a test server can cut mid-stream.

#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

namespace testing_support {

/// MD5 of `data` in one EVP call, as 32 lowercase hexadecimal digits.
std::string reference_md5(std::string_view data);

/// Streams `body` in 64 KiB writes and drops the connection once `cut_after`
/// bytes are out (pass the body's size or more for a whole answer).
void send_body_cut_after(httplib::Response& res, std::string body, size_t cut_after);

}  // namespace testing_support
