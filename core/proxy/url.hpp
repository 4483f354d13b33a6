#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantora::proxy {

// The origin a URL's request goes to, as "scheme://host:port": scheme and
// host lower-cased, userinfo left out, the scheme's default port written out
// (80 for http and ws, 443 for https and wss), an IPv6 host in brackets.
// Nothing when the URL has no scheme, no host, or a port outside 1-65535.
// Two URLs whose origins are equal send their requests to the same place.
std::optional<std::string> url_origin(std::string_view url);

// The URL without its credentials: no userinfo, and no query parameter that
// redact_url masks (is_secret_param). Everything else is kept as it is.
std::string url_without_credentials(std::string_view url);

}  // namespace vantora::proxy
