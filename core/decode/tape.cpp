#include "decode/tape.hpp"

#include <unordered_map>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "sse/sse.hpp"

namespace vantora::decode::detail {

namespace {

using boost::json::error_code;
using boost::json::string_view;

}  // namespace

// Handler of Boost.JSON's validating SAX parser: appends nodes to the tape.
struct TapeBuilder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Tape* tape = nullptr;
  std::string_view input;      // the text being parsed
  std::size_t part_start = 0;  // arena offset of the string being assembled
  bool in_part = false;
  std::string_view key;  // name of the next member, inside an object

  // Appends a piece of a string or key to the arena. The arena is reserved
  // for the whole input, which is never shorter than its unescaped strings,
  // so appending never moves the strings already stored.
  bool part(string_view s) {
    std::string& a = tape->arena_;
    if (!in_part) part_start = a.size();
    in_part = true;
    if (a.size() + s.size() > a.capacity()) return false;
    a.append(s.data(), s.size());
    return true;
  }
  // The last piece: the whole string, or nothing when it did not fit. A
  // string without escapes arrives in one piece that points into the input,
  // which outlives the tree, and is used in place.
  bool take(string_view s, std::string_view& out) {
    if (!in_part && s.data() >= input.data() &&
        s.data() + s.size() <= input.data() + input.size()) {
      out = std::string_view(s.data(), s.size());
      return true;
    }
    if (!part(s)) return false;
    in_part = false;
    out = std::string_view(tape->arena_.data() + part_start, tape->arena_.size() - part_start);
    return true;
  }

  Node& push(Node::Type t) {
    Node& n = tape->nodes_.emplace_back();
    n.type = t;
    n.key = key;
    key = {};
    return n;
  }
  void close(std::size_t count) {
    const std::uint32_t at = tape->open_.back();
    tape->open_.pop_back();
    Node& n = tape->nodes_[at];
    n.span = static_cast<std::uint32_t>(tape->nodes_.size() - at);
    n.size = static_cast<std::uint32_t>(count);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    tape->open_.push_back(static_cast<std::uint32_t>(tape->nodes_.size()));
    push(Node::Type::array);
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    close(n);
    return true;
  }
  bool on_object_begin(error_code&) {
    tape->open_.push_back(static_cast<std::uint32_t>(tape->nodes_.size()));
    push(Node::Type::object);
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    close(n);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (!part(s)) ec = boost::json::error::string_too_large;
    return !ec;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    std::string_view text;
    if (!take(s, text)) ec = boost::json::error::string_too_large;
    if (!ec) push(Node::Type::string).text = text;
    return !ec;
  }
  bool on_key_part(string_view s, std::size_t, error_code& ec) {
    if (!part(s)) ec = boost::json::error::key_too_large;
    return !ec;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (!take(s, key)) ec = boost::json::error::key_too_large;
    return !ec;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    push(Node::Type::int64).num.i = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    push(Node::Type::uint64).num.u = u;
    return true;
  }
  bool on_double(double d, string_view, error_code&) {
    push(Node::Type::dbl).num.d = d;
    return true;
  }
  bool on_bool(bool b, error_code&) {
    push(Node::Type::boolean).flag = b;
    return true;
  }
  bool on_null(error_code&) {
    push(Node::Type::null);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

const Node* Tape::parse(std::string_view text, std::size_t max_depth) {
  nodes_.clear();
  open_.clear();
  arena_.clear();
  arena_.reserve(text.size());
  // Checked here at word speed; the parser's own check goes byte by byte.
  if (!sse::is_valid_utf8(text)) return nullptr;
  boost::json::parse_options opt;
  opt.max_depth = max_depth;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<TapeBuilder> p(opt);
  p.handler().tape = this;
  p.handler().input = text;
  error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || nodes_.empty()) return nullptr;
  return nodes_.data();
}

namespace {

void load_value(std::vector<Node>& nodes, const boost::json::value& v, std::string_view key) {
  const std::size_t at = nodes.size();
  nodes.emplace_back();
  auto node = [&]() -> Node& { return nodes[at]; };
  node().key = key;
  switch (v.kind()) {
    case boost::json::kind::null:
      node().type = Node::Type::null;
      break;
    case boost::json::kind::bool_:
      node().type = Node::Type::boolean;
      node().flag = v.get_bool();
      break;
    case boost::json::kind::int64:
      node().type = Node::Type::int64;
      node().num.i = v.get_int64();
      break;
    case boost::json::kind::uint64:
      node().type = Node::Type::uint64;
      node().num.u = v.get_uint64();
      break;
    case boost::json::kind::double_:
      node().type = Node::Type::dbl;
      node().num.d = v.get_double();
      break;
    case boost::json::kind::string:
      node().type = Node::Type::string;
      node().text = std::string_view(v.get_string());
      break;
    case boost::json::kind::array:
      node().type = Node::Type::array;
      node().size = static_cast<std::uint32_t>(v.get_array().size());
      for (const auto& e : v.get_array())
        load_value(nodes, e, {});
      break;
    case boost::json::kind::object:
      node().type = Node::Type::object;
      node().size = static_cast<std::uint32_t>(v.get_object().size());
      for (const auto& m : v.get_object())
        load_value(nodes, m.value(), std::string_view(m.key()));
      break;
  }
  node().span = static_cast<std::uint32_t>(nodes.size() - at);
}

}  // namespace

// Strings of a loaded value point into the value itself, which outlives the
// decoding of it.
const Node* Tape::load(const boost::json::value& v) {
  nodes_.clear();
  load_value(nodes_, v, {});
  return nodes_.data();
}

void Tape::trim() {
  constexpr std::size_t kKeepBytes = 1 << 20;
  if (nodes_.capacity() * sizeof(Node) > kKeepBytes) std::vector<Node>().swap(nodes_);
  if (arena_.capacity() > kKeepBytes) std::string().swap(arena_);
}

namespace {

void write(json::Writer& w, const Node& n) {
  switch (n.type) {
    case Node::Type::null:
      w.null();
      break;
    case Node::Type::boolean:
      w.boolean(n.flag);
      break;
    case Node::Type::int64:
      w.number(n.num.i);
      break;
    case Node::Type::uint64:
      w.number(n.num.u);
      break;
    case Node::Type::dbl:
      w.number(n.num.d);
      break;
    case Node::Type::string:
      w.string(n.text);
      break;
    case Node::Type::array:
      w.begin_array();
      for (const Node* c = &n + 1; c != n.end(); c = c->end())
        write(w, *c);
      w.end_array();
      break;
    case Node::Type::object: {
      // A repeated name keeps the place of its first member and the value of
      // its last, as a parsed DOM does.
      std::vector<std::pair<std::string_view, const Node*>> members;
      members.reserve(n.size);
      std::unordered_map<std::string_view, std::size_t> seen;  // large objects only
      constexpr std::size_t kLinear = 16;
      for (const Node* c = &n + 1; c != n.end(); c = c->end()) {
        std::size_t at = members.size();
        if (n.size <= kLinear) {
          at = 0;
          while (at < members.size() && members[at].first != c->key)
            ++at;
        } else {
          at = seen.try_emplace(c->key, members.size()).first->second;
        }
        if (at == members.size()) {
          members.emplace_back(c->key, c);
        } else {
          members[at].second = c;
        }
      }
      w.begin_object();
      for (const auto& [key, value] : members) {
        w.key(key);
        write(w, *value);
      }
      w.end_object();
      break;
    }
  }
}

}  // namespace

std::string to_compact(const Node& n) {
  std::string out;
  json::Writer w(out);
  write(w, n);
  return out;
}

}  // namespace vantora::decode::detail
