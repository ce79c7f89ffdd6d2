#pragma once
// Setting a libcurl option, or failing: every option the client sets is one
// it relies on (certificate verification, the protocols allowed, the
// callbacks that carry the data), so an option that libcurl refuses (an
// older or differently built library) stops the request with a
// TransportError naming the option, instead of leaving it at its default.

#include <curl/curl.h>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"

namespace tarvik::http::detail {

template <class Value>
void set_easy_option(CURL* curl, CURLoption option, const char* name, Value value) {
    const CURLcode result = curl_easy_setopt(curl, option, value);
    if (result != CURLE_OK) {
        throw TransportError(fmt::format("libcurl refused the option {}: {}", name, curl_easy_strerror(result)));
    }
}

template <class Value>
void set_multi_option(CURLM* multi, CURLMoption option, const char* name, Value value) {
    const CURLMcode result = curl_multi_setopt(multi, option, value);
    if (result != CURLM_OK) {
        throw TransportError(fmt::format("libcurl refused the option {}: {}", name, curl_multi_strerror(result)));
    }
}

}  // namespace tarvik::http::detail

// Macros only to spell the option's name once: its text goes into the message.
#define TARVIK_EASY_SETOPT(curl, option, value) \
    ::tarvik::http::detail::set_easy_option((curl), (option), #option, (value))
#define TARVIK_MULTI_SETOPT(multi, option, value) \
    ::tarvik::http::detail::set_multi_option((multi), (option), #option, (value))
