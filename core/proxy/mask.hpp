#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/headers.hpp"

namespace vantora::proxy {

// The mask mark: four U+2022 BULLET characters.
inline constexpr std::string_view kMaskMark = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
// Recorded in place of a header value that is not text (see is_header_text).
inline constexpr std::string_view kBinaryValue = "<binary>";

// Hides a secret: the mark alone for fewer than 9 characters, otherwise the
// mark followed by the last 4 characters (characters = Unicode scalar values).
std::string mask(std::string_view value);

// A Sec-WebSocket-Protocol value without the tokens that carry a key
// ("openai-insecure-api-key.<key>"), the others joined by ", "; empty when
// none is left. For a request whose credentials are withheld.
std::string subprotocols_without_keys(std::string_view value);

// Whether a header value is recorded as it is: valid UTF-8 without control
// characters (a tab is allowed).
bool is_header_text(std::string_view value);

// The header list as recorded: one (lower-case name, value) pair per value,
// non-text values replaced by "<binary>", credential headers masked, and an
// x-upstream-base value masked as redact_url masks a URL.
text::HeaderPairs redacted_headers(const HeaderMap& headers);

// Whether redacted_headers masks a header of this (lower-case) name.
bool is_secret_header(std::string_view name);
// Whether redact_url masks a query parameter of this name.
bool is_secret_param(std::string_view name);

// Whether masking hid this query parameter's value: a credential parameter
// whose value begins with the mask mark.
bool is_masked_param(const QueryParam& param);

// (name, value) of each header redacted_headers masks, unmasked, in order:
// the credential headers, and an x-upstream-base that masking changed.
text::HeaderPairs secret_headers(const HeaderMap& headers);

// Masks a URL's credentials: the userinfo ("user:pass" before '@' in the
// authority) becomes mask(userinfo), and the values of credential query
// parameters (key, apikey, api_key, access_token; case-sensitive) are
// masked. Only splits text; never parses the URL.
std::string redact_url(std::string_view url);

}  // namespace vantora::proxy
