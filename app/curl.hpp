#pragma once

#include <string>
#include <string_view>

#include "result.hpp"
#include "store/exchange.hpp"

namespace vantora::app {

// A POSIX shell command that repeats the recorded request with curl: the
// method, the upstream URL, the headers and the body. Credentials are never
// in it: each masked header value, and each masked query value, becomes a
// shell variable named for the header or parameter ($AUTHORIZATION,
// $X_API_KEY, $KEY), and masked userinfo in the URL $USERINFO, for the
// user to set. Any byte of the body survives the
// shell's quoting; a body the shell cannot carry as an argument (one with a
// NUL byte, or one curl would take for a file name) is piped in by printf.
// A header recorded as "<binary>" (its value unknown) makes it an error
// naming the header.
Result<std::string> as_curl(const store::Exchange& e);

// `text` as one single-quoted shell word.
std::string shell_quote(std::string_view text);

// The variable a credential goes by: upper case, '-' as '_'.
std::string variable_for(std::string_view name);

}  // namespace vantora::app
