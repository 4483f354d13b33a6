#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "text/text.hpp"

namespace vantora::proxy {

// The header map shared by the server side and the upstream client.
//
// Names are stored lower-case; values are raw bytes, unchanged. All values of
// one name sit together in the order they arrived, and names keep the order of
// their first appearance. Lookups are case-insensitive.
class HeaderMap {
 public:
  struct Entry {
    std::string name;  // lower-case
    // Never empty, in arrival order. Nearly every name has one value, kept
    // inline: a header costs no allocation beyond its own long strings.
    boost::container::small_vector<std::string, 1> values;
  };

  // Adds one value; a name seen before gets the value appended to its group.
  void append(std::string_view name, std::string_view value);
  // Replaces every value of `name` by this one value (keeps the name's place).
  void set(std::string_view name, std::string_view value);
  // Removes every value of `name`; true when there was one.
  bool erase(std::string_view name);
  // Removes every value of each name (lower-case) for which pred(name) holds.
  template <class P>
  void erase_if(P&& pred) {
    std::erase_if(entries_, [&](const Entry& e) { return pred(std::string_view(e.name)); });
  }

  // First value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool empty() const { return entries_.empty(); }
  // Number of (name, value) pairs.
  std::size_t size() const;

  // Calls f(name, value) for every pair in the map's order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& e : entries_)
      for (const auto& v : e.values)
        f(std::string_view(e.name), std::string_view(v));
  }

 private:
  // A new name, last in order, with its first value.
  void add_entry(std::string_view name, std::string_view value);
  Entry* entry(std::string_view name);
  const Entry* entry(std::string_view name) const;

  std::vector<Entry> entries_;
};

// One line of a response head as an upstream sent it, line end included or
// not. Read leniently, as clients read what servers send: a status line
// ("HTTP/1.1 200 OK", "HTTP/2 200") begins a new head, a "name: value" line is
// appended to `headers`, and a line without a colon is skipped.
enum class HeadLine { status, field, blank, skipped };
HeadLine read_head_line(std::string_view raw, std::uint16_t& status, HeaderMap& headers);

// A request header naming the origin ("scheme://host:port") the request's
// credentials were first sent to. When the upstream the request resolves to
// has another origin, the request goes without credentials. Never forwarded.
inline constexpr std::string_view kCredentialOriginHeader = "x-vantora-credential-origin";

// Whether a header only concerns one connection (hop-by-hop) and is never
// passed on from one side of a proxy to the other: connection, keep-alive,
// proxy-connection, proxy-authenticate, proxy-authorization, te, trailer,
// transfer-encoding, upgrade. Names compared case-insensitively.
bool is_hop_by_hop(std::string_view name);

// One piece of a query string between '&'s, as it stands (nothing decoded).
struct QueryParam {
  std::string_view piece;  // "name=value", or "name" without '='
  std::string_view name;
  std::string_view value;  // empty without '='
  bool has_value = false;  // the piece holds '='
};

// Calls f(QueryParam) for each piece of `query` (the text after '?') in
// order. An empty query has no piece; "a&&b" has an empty one in between.
template <class F>
void for_each_query_param(std::string_view query, F&& f) {
  if (query.empty()) return;
  for (;;) {
    const auto amp = query.find('&');
    QueryParam p;
    p.piece = query.substr(0, amp);
    const auto eq = p.piece.find('=');
    p.name = p.piece.substr(0, eq);
    p.has_value = eq != std::string_view::npos;
    if (p.has_value) p.value = p.piece.substr(eq + 1);
    f(p);
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace vantora::proxy
