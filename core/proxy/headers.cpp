/*
 * Reads an upstream's response head one line at a time into a status code and a HeaderMap, and
 * implements that map as a vector of per-name entries searched linearly. Each HeaderMap operation
 * finds its name through `entry`, which compares case-insensitively, and `add_entry` stores new
 * names lower-cased. It also says which header names are hop-by-hop.
 */
#include "proxy/headers.hpp"

#include <charconv>

namespace vantora::proxy {

namespace {
// Names a header map makes room for on its first entry.
constexpr std::size_t kUsualEntries = 16;
// Strips spaces and tabs at the front, but also CR and LF at the back, so " a: b\r\n" becomes "a:
// b".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

HeadLine read_head_line(std::string_view raw, std::uint16_t& status, HeaderMap& headers) {
  const std::string_view line = trim(raw);
  // A status line starts a new head, so the headers and status of an earlier head (an interim 100
  // one, say) are dropped.
  if (line.starts_with("HTTP/")) {
    headers = HeaderMap{};
    status = 0;
    const auto sp = line.find(' ');
    // Needs three characters after the first space: in "HTTP/1.1 200 OK" the space is at 8, and 9
    // to 11 parse as 200. If those characters are not digits, the status stays 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned code = 0;
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
      status = static_cast<std::uint16_t>(code);
    }
    return HeadLine::status;
  }
  if (line.empty()) return HeadLine::blank;
  const auto colon = line.find(':');
  // A line with no name before its colon is skipped like one with no colon.
  if (colon == std::string_view::npos || colon == 0) return HeadLine::skipped;
  headers.append(line.substr(0, colon), trim(line.substr(colon + 1)));
  return HeadLine::field;
}

HeaderMap::Entry* HeaderMap::entry(std::string_view name) {
  for (auto& e : entries_)
    if (text::iequals(e.name, name)) return &e;
  return nullptr;
}

const HeaderMap::Entry* HeaderMap::entry(std::string_view name) const {
  for (const auto& e : entries_)
    if (text::iequals(e.name, name)) return &e;
  return nullptr;
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  // A repeated name joins its earlier group, so arrival order within the name is kept.
  if (Entry* e = entry(name)) {
    e->values.emplace_back(value);
    return;
  }
  // Room for a usual header block at once, rather than growing step by step.
  if (entries_.empty()) entries_.reserve(kUsualEntries);
  add_entry(name, value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (Entry* e = entry(name)) {
    // Clearing in place keeps the name where it first appeared.
    e->values.clear();
    e->values.emplace_back(value);
    return;
  }
  add_entry(name, value);
}

void HeaderMap::add_entry(std::string_view name, std::string_view value) {
  Entry& e = entries_.emplace_back();
  e.name = text::lower_ascii(name);
  e.values.emplace_back(value);
}

bool HeaderMap::erase(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (text::iequals(it->name, name)) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

const std::string* HeaderMap::find(std::string_view name) const {
  const Entry* e = entry(name);
  // front() is valid because an entry is only created with one value.
  return e ? &e->values.front() : nullptr;
}

std::size_t HeaderMap::size() const {
  // Counts (name, value) pairs: two Set-Cookie values count as 2.
  std::size_t n = 0;
  for (const auto& e : entries_)
    n += e.values.size();
  return n;
}

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::string_view kHopByHop[] = {"connection",
                                                   "keep-alive",
                                                   "proxy-connection",
                                                   "proxy-authenticate",
                                                   "proxy-authorization",
                                                   "te",
                                                   "trailer",
                                                   "transfer-encoding",
                                                   "upgrade"};
  for (auto n : kHopByHop)
    if (text::iequals(n, name)) return true;
  return false;
}

}  // namespace vantora::proxy
