#include "proxy/headers.hpp"

namespace vantora::proxy {

namespace {
// Names a header map makes room for on its first entry.
constexpr std::size_t kUsualEntries = 16;
}  // namespace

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
  // Room for a usual header block at once, rather than growing step by step.
  if (entries_.empty()) entries_.reserve(kUsualEntries);
  add_entry(name, value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (Entry* e = entry(name)) {
    e->values.clear();
    e->values.emplace_back(value);
    return;
  }
  add_entry(name, value);
}

void HeaderMap::add_entry(std::string_view name, std::string_view value) {
  Entry& e = entries_.emplace_back();
  e.name = lower_ascii(name);
  e.values.emplace_back(value);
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

std::size_t HeaderMap::size() const {
  std::size_t n = 0;
  for (const auto& e : entries_)
    n += e.values.size();
  return n;
}

}  // namespace vantora::proxy
