/*
 * Gives JSON texts a canonical form for comparing and hashing, and finds where two parsed values
 * first differ. JsonPath::parse turns a path text into steps; canonical_json parses a text,
 * removes what each path names, sorts every object's members by name and serializes the result.
 * first_difference walks two values in that same name order through agree, and sha256_hex hashes
 * bytes into lower-case hex.
 */
#include "json/canonical.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace vantora::json {

namespace bj = boost::json;

// Reads the text left to right, one step per '.' or '[' segment: "$.messages[0].content" gives
// member messages, index 0, member content. A quoted name ends at the next matching quote, so it
// cannot contain that quote.
Result<JsonPath> JsonPath::parse(std::string_view text) {
  JsonPath path;
  path.text_ = std::string(text);
  auto bad = [&](std::string_view why) {
    return Error{"bad JSON path '" + std::string(text) + "': " + std::string(why)};
  };
  if (!text.starts_with('$')) return bad("it must start with $");
  std::size_t i = 1;
  while (i < text.size()) {
    Step step;
    if (text[i] == '.') {
      const std::size_t start = ++i;
      while (i < text.size() && text[i] != '.' && text[i] != '[')
        ++i;
      if (i == start) return bad("a '.' must be followed by a member name");
      step.name = std::string(text.substr(start, i - start));
      // A bare .* means every member or element, as [*] does.
      if (step.name == "*") step.kind = Step::Kind::every;
    } else if (text[i] == '[') {
      ++i;
      if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
        const char quote = text[i++];
        const std::size_t end = text.find(quote, i);
        if (end == std::string_view::npos) return bad("a quoted name is not closed");
        step.name = std::string(text.substr(i, end - i));
        i = end + 1;
      } else if (i < text.size() && text[i] == '*') {
        step.kind = Step::Kind::every;
        ++i;
      } else {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
          ++i;
        // At most nine digits, so the number always fits the result of std::stoul.
        if (i == start || i - start > 9) return bad("expected an index, a quoted name or *");
        step.kind = Step::Kind::index;
        step.index = std::stoul(std::string(text.substr(start, i - start)));
      }
      if (i >= text.size() || text[i] != ']') return bad("expected ']'");
      ++i;
    } else {
      return bad("expected '.' or '[' after " + std::string(text.substr(0, i)));
    }
    path.steps_.push_back(std::move(step));
  }
  // A path must name something below the root; "$" alone has no steps.
  if (path.steps_.empty()) return bad("it names the whole document");
  return path;
}

namespace {

// Removes what the steps from `at` on name, below `v`.
void remove(bj::value& v, const std::vector<JsonPath::Step>& steps, std::size_t at) {
  const auto& step = steps[at];
  const bool last = at + 1 == steps.size();
  using Kind = JsonPath::Step::Kind;
  // A step whose kind does not fit the value (a name on an array, an index on an object), a
  // scalar, a missing member or an index past the end removes nothing.
  if (auto* o = v.if_object()) {
    if (step.kind == Kind::member) {
      if (last) {
        o->erase(step.name);
      } else if (auto* child = o->if_contains(step.name)) {
        remove(*child, steps, at + 1);
      }
    } else if (step.kind == Kind::every) {
      if (last) {
        o->clear();
      } else {
        for (auto& member : *o)
          remove(member.value(), steps, at + 1);
      }
    }
  } else if (auto* a = v.if_array()) {
    if (step.kind == Kind::index) {
      if (step.index >= a->size()) return;
      if (last) {
        // Left as null rather than erased, so that later indexes keep
        // naming the same elements.
        (*a)[step.index] = nullptr;
      } else {
        remove((*a)[step.index], steps, at + 1);
      }
    } else if (step.kind == Kind::every) {
      if (last) {
        a->clear();
      } else {
        for (auto& element : *a)
          remove(element, steps, at + 1);
      }
    }
  }
}

// Sorts every object's members by name, depth first.
void sort_members(bj::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& element : *a)
      sort_members(element);
    return;
  }
  auto* o = v.if_object();
  if (o == nullptr) return;
  // The object keeps members in insertion order, so they are sorted through pointers and moved
  // into a new object on the same storage as the old one.
  std::vector<bj::key_value_pair*> members;
  members.reserve(o->size());
  for (auto& member : *o) {
    sort_members(member.value());
    members.push_back(&member);
  }
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  bj::object sorted(o->storage());
  sorted.reserve(members.size());
  for (auto* member : members)
    sorted.emplace(member->key(), std::move(member->value()));
  *o = std::move(sorted);
}

}  // namespace

std::optional<std::string> canonical_json(std::string_view text,
                                          const std::vector<JsonPath>& ignore) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  // Each ignored path is applied in turn to the parsed value; an unparsable text gives nothing
  // rather than an error.
  for (const auto& path : ignore)
    remove(v, path.steps(), 0);
  sort_members(v);
  return bj::serialize(v);
}

namespace {

// "name" as a path step: ".name" for a plain name, "['name']" otherwise.
void append_member(std::string& path, std::string_view name) {
  // Only names of letters, digits, '_' and '-' take the dotted form, with no dot at the start:
  // "messages[3]" plus "content" gives "messages[3].content", and "a key" gives "['a key']".
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-';
  });
  if (plain) {
    if (!path.empty()) path += '.';
    path += name;
  } else {
    path += "['";
    path += name;
    path += "']";
  }
}

// Walks `a` and `b` together; false at the first difference, with `path`
// naming it.
bool agree(const bj::value& a, const bj::value& b, std::string& path, std::size_t& agreed) {
  const auto* ao = a.if_object();
  const auto* bo = b.if_object();
  if (ao != nullptr && bo != nullptr) {
    // Names from both sides, each once, in sorted order, so a member that only one side has is
    // reported where it falls in name order.
    std::vector<std::string_view> names;
    for (const auto& m : *ao)
      names.push_back(m.key());
    for (const auto& m : *bo)
      if (!ao->contains(m.key())) names.push_back(m.key());
    std::sort(names.begin(), names.end());
    for (const auto name : names) {
      const auto* av = ao->if_contains(name);
      const auto* bv = bo->if_contains(name);
      const std::size_t before = path.size();
      append_member(path, name);
      // On failure the appended name stays in `path`, naming where the walk stopped; on success it
      // is cut back before the next member.
      if (av == nullptr || bv == nullptr || !agree(*av, *bv, path, agreed)) return false;
      path.resize(before);
    }
    return true;
  }
  const auto* aa = a.if_array();
  const auto* ba = b.if_array();
  if (aa != nullptr && ba != nullptr) {
    const std::size_t common = std::min(aa->size(), ba->size());
    // Runs one past the shorter length so that a length mismatch is reported at the first extra
    // index: sizes 2 and 3 compare [0] and [1], then return false with "[2]" appended.
    for (std::size_t i = 0; i <= common; ++i) {
      if (i == common && aa->size() == ba->size()) break;
      const std::size_t before = path.size();
      path += '[' + std::to_string(i) + ']';
      if (i == common || !agree((*aa)[i], (*ba)[i], path, agreed)) return false;
      path.resize(before);
    }
    return true;
  }
  // Scalars, and pairs of different kinds, are compared whole; only an equal pair counts toward
  // `agreed`, so matching empty containers add nothing.
  if (a == b) {
    ++agreed;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Difference> first_difference(const bj::value& a, const bj::value& b) {
  Difference d;
  if (agree(a, b, d.path, d.agreed)) return std::nullopt;
  return d;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 gives 32 bytes, written as 64 hex digits, high nibble first: a byte 0xA7 becomes "a7".
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace vantora::json
