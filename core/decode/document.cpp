#include "decode/document.hpp"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "decode/decoder.hpp"
#include "json/writer.hpp"

namespace vantora::decode::detail {

namespace {

// The parser keeps buffers sized for the largest document it has read; after
// one larger than this it starts afresh, so one big body does not pin memory.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
// Buffers allocated up front: enough for any usual stream event.
constexpr std::size_t kInitialCapacity = std::size_t{64} << 10;

simdjson::dom::parser fresh_parser() {
  simdjson::dom::parser p;
  if (p.allocate(kInitialCapacity, kMaxJsonDepth) != simdjson::SUCCESS) {
    // Out of memory: parse() tries again and fails the document if it must.
  }
  return p;
}

}  // namespace

Document::Document() : parser_(fresh_parser()) {}

Ref Document::parse(std::string_view text) {
  if (parser_.capacity() > kKeepCapacity) {
    parser_ = fresh_parser();
    std::vector<char>().swap(padded_);
  }
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (padded_.size() < need) padded_.resize(need);
  if (!text.empty()) std::memcpy(padded_.data(), text.data(), text.size());
  std::memset(padded_.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  // The parser keeps the depth limit of its allocation when it grows; a
  // failed first allocation is retried here.
  if (parser_.max_depth() != kMaxJsonDepth &&
      parser_.allocate(kInitialCapacity, kMaxJsonDepth) != simdjson::SUCCESS) {
    return {};
  }
  simdjson::dom::element root;
  if (parser_.parse(padded_.data(), text.size(), false).get(root) != simdjson::SUCCESS) return {};
  return root;
}

namespace {

void write(json::Writer& w, const simdjson::dom::element& e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE:
      w.null();
      break;
    case element_type::BOOL:
      w.boolean(e.get_bool().value_unsafe());
      break;
    case element_type::INT64:
      w.number(e.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      w.number(e.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      w.number(e.get_double().value_unsafe());
      break;
    case element_type::STRING:
      w.string(e.get_string().value_unsafe());
      break;
    case element_type::ARRAY: {
      w.begin_array();
      simdjson::dom::array array;
      if (e.get(array) == simdjson::SUCCESS) {
        for (const simdjson::dom::element item : array)
          write(w, item);
      }
      w.end_array();
      break;
    }
    case element_type::OBJECT: {
      // A repeated name keeps the place of its first member and the value of
      // its last, as a parsed DOM does.
      simdjson::dom::object object;
      if (e.get(object) != simdjson::SUCCESS) break;
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      std::unordered_map<std::string_view, std::size_t> seen;  // large objects only
      constexpr std::size_t kLinear = 16;
      const bool linear = object.size() <= kLinear;
      for (const auto [key, value] : object) {
        std::size_t at = members.size();
        if (linear) {
          at = 0;
          while (at < members.size() && members[at].first != key)
            ++at;
        } else {
          at = seen.try_emplace(key, members.size()).first->second;
        }
        if (at == members.size()) {
          members.emplace_back(key, value);
        } else {
          members[at].second = value;
        }
      }
      w.begin_object();
      for (const auto& [key, value] : members) {
        w.key(key);
        write(w, value);
      }
      w.end_object();
      break;
    }
  }
}

}  // namespace

std::string to_compact(Ref v) {
  if (!v) return "null";
  std::string out;
  json::Writer w(out);
  write(w, v.element());
  return out;
}

}  // namespace vantora::decode::detail
