#include "proxy/headers.hpp"

namespace vantora::proxy {

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

HeaderMap::Entry* HeaderMap::entry(std::string_view name) {
  for (auto& e : entries_)
    if (iequals(e.name, name)) return &e;
  return nullptr;
}

const HeaderMap::Entry* HeaderMap::entry(std::string_view name) const {
  for (const auto& e : entries_)
    if (iequals(e.name, name)) return &e;
  return nullptr;
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  if (Entry* e = entry(name)) {
    e->values.emplace_back(value);
    return;
  }
  entries_.push_back(Entry{lower_ascii(name), {std::string(value)}});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (Entry* e = entry(name)) {
    e->values.assign(1, std::string(value));
    return;
  }
  entries_.push_back(Entry{lower_ascii(name), {std::string(value)}});
}

bool HeaderMap::erase(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (iequals(it->name, name)) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

const std::string* HeaderMap::find(std::string_view name) const {
  const Entry* e = entry(name);
  return e ? &e->values.front() : nullptr;
}

const std::vector<std::string>& HeaderMap::values(std::string_view name) const {
  static const std::vector<std::string> kNone;
  const Entry* e = entry(name);
  return e ? e->values : kNone;
}

std::size_t HeaderMap::size() const {
  std::size_t n = 0;
  for (const auto& e : entries_)
    n += e.values.size();
  return n;
}

}  // namespace vantora::proxy
