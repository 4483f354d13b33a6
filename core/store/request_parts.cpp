/*
 * Splits a JSON request body into the pieces a provider's prompt cache reads as one prefix: tool
 * definitions, system text and each conversation item. request_parts parses the text with a depth
 * limit, picks a dialect from the request path and the body's top-level keys, and passes that
 * dialect's arrays to Builder. Builder strips cache_control from a copy of each item, hashes its
 * canonical JSON and keeps a cut copy of that JSON. For messages the model wrote, it also records
 * a hash of the plain text and the tool call ids. write_json then emits the result, or null when
 * no dialect matched.
 */
#include "store/request_parts.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "decode/decoder.hpp"
#include "json/canonical.hpp"
#include "json/writer.hpp"

namespace vantora::store {

namespace bj = boost::json;

std::string_view part_kind_name(PartKind k) {
  switch (k) {
    case PartKind::tool:
      return "tool";
    case PartKind::system:
      return "system";
    case PartKind::message:
      return "message";
  }
  // Reached only when k holds a value outside the three enumerators; such a value is named as a
  // message.
  return "message";
}

namespace {

std::string short_hash(std::string_view bytes) {
  // Sixteen hex digits are the first 64 bits of the digest.
  return json::sha256_hex(bytes).substr(0, 16);
}

// A copy of `v` without any "cache_control" member, at any depth: agents
// move their breakpoints every turn, and the provider's cache ignores them.
// Says whether one was found.
bool strip_cache_control(bj::value& v) {
  bool found = false;
  if (auto* o = v.if_object()) {
    if (o->erase("cache_control") > 0) found = true;
    // The recursive call comes before `||` so every member is still visited after a match; with
    // `found ||` first, short-circuiting would leave later breakpoints in place.
    for (auto& m : *o)
      found = strip_cache_control(m.value()) || found;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a)
      found = strip_cache_control(e) || found;
  }
  return found;
}

// The first `n` bytes of `s`, never ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // Backs off while s[n] is a continuation byte (10xxxxxx). For "aé" (61 C3 A9) with n = 2, s[2]
  // is A9, so n drops to 1 and only "a" is returned.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    --n;
  return s.substr(0, n);
}

std::string_view string_member(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  // An absent member and a non-string member both give an empty view, so callers treat them like
  // "".
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

void collect_text(const bj::value& v, std::string& out) {
  if (const auto* s = v.if_string()) {
    out.append(s->data(), s->size());
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      collect_text(e, out);
  } else if (const auto* o = v.if_object()) {
    const std::string_view type = string_member(*o, "type");
    // Tool calls, tool results, reasoning and images add nothing, so only prose reaches the text
    // hash.
    if (type == "tool_use" || type == "tool_result" || type == "function_call" ||
        type == "function_call_output" || type == "thinking" || type == "redacted_thinking" ||
        type == "reasoning" || type == "image" || type == "image_url") {
      return;
    }
    // A string "text" member wins over "content", which wins over "parts"; only one of them is
    // followed.
    if (const auto* t = o->if_contains("text"); t && t->is_string()) {
      out.append(t->get_string().data(), t->get_string().size());
    } else if (const auto* c = o->if_contains("content")) {
      collect_text(*c, out);
    } else if (const auto* p = o->if_contains("parts")) {
      collect_text(*p, out);
    }
  }
}

// The ids of the tool calls a message the model wrote holds, in order.
void collect_call_ids(const bj::value& v, std::vector<std::string>& out) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      collect_call_ids(e, out);
    return;
  }
  const auto* o = v.if_object();
  if (!o) return;
  const std::string_view type = string_member(*o, "type");
  // Each shape keeps its id under a different key: "id" for tool_use blocks, "call_id" for
  // function_call items, "id" inside a functionCall object, and "id" in each tool_calls entry.
  if (type == "tool_use" || type == "server_tool_use") {
    if (auto id = string_member(*o, "id"); !id.empty()) out.emplace_back(id);
  } else if (type == "function_call") {
    if (auto id = string_member(*o, "call_id"); !id.empty()) out.emplace_back(id);
  } else if (const auto* fc = o->if_contains("functionCall"); fc && fc->is_object()) {
    if (auto id = string_member(fc->get_object(), "id"); !id.empty()) out.emplace_back(id);
  }
  if (const auto* calls = o->if_contains("tool_calls"); calls && calls->is_array()) {
    for (const auto& c : calls->get_array()) {
      if (const auto* co = c.if_object())
        if (auto id = string_member(*co, "id"); !id.empty()) out.emplace_back(id);
    }
  }
  // Nested block arrays are searched after the object's own ids, so the ids keep document order.
  for (const char* inner : {"content", "parts"})
    if (const auto* c = o->if_contains(inner); c && c->is_array()) collect_call_ids(*c, out);
}

bool holds_tool_result(const bj::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const std::string_view role = string_member(*o, "role");
  const std::string_view type = string_member(*o, "type");
  if (role == "tool" || role == "function" || type == "function_call_output") return true;
  const auto* content = o->if_contains("content");
  // "parts" is looked at only when "content" is absent.
  if (!content) content = o->if_contains("parts");
  if (content && content->is_array()) {
    for (const auto& b : content->get_array()) {
      const auto* bo = b.if_object();
      if (!bo) continue;
      if (string_member(*bo, "type") == "tool_result" || bo->contains("functionResponse"))
        return true;
    }
  }
  return false;
}

class Builder {
 public:
  explicit Builder(RequestParts& out) : out_(out) {}

  void add(const bj::value& value, std::string path, PartKind kind) {
    // Past kMaxParts each item is only counted, so parts.size() + parts_dropped is the number of
    // items offered.
    if (out_.parts.size() >= kMaxParts) {
      ++out_.parts_dropped;
      return;
    }
    RequestPart p;
    p.path = std::move(path);
    p.kind = kind;
    // Only the copy is stripped, so the hash ignores breakpoints while role and call ids are read
    // from the original value.
    bj::value copy = value;
    p.cache_mark = strip_cache_control(copy);
    // If canonicalisation yields nothing, the canonical form is empty: chars is 0 and text is
    // empty.
    const std::string canonical = json::canonical_json(bj::serialize(copy)).value_or(std::string());
    p.hash = short_hash(canonical);
    p.chars = canonical.size();
    // Only the shown text is cut; hash and chars cover the whole canonical form.
    p.text = std::string(cut(canonical, kMaxPartText));
    if (kind == PartKind::message) {
      if (const auto* o = value.if_object()) {
        p.role = std::string(string_member(*o, "role"));
        // Items without a role get one from their type: function_call counts as assistant and
        // function_call_output as tool. A bare string item counts as user.
        if (p.role.empty()) {
          const std::string_view type = string_member(*o, "type");
          if (type == "function_call") p.role = "assistant";
          if (type == "function_call_output") p.role = "tool";
        }
      } else if (value.is_string()) {
        p.role = "user";
      }
      p.tool_result = holds_tool_result(value);
      // Only assistant or model items get a text hash and call ids, since these identify an
      // earlier answer.
      if (p.role == "assistant" || p.role == "model") {
        p.text_hash = text_hash(plain_text(value));
        collect_call_ids(value, p.call_ids);
      }
    }
    out_.parts.push_back(std::move(p));
  }

  void add_array(const bj::value* list, std::string_view name, PartKind kind) {
    if (!list || !list->is_array()) return;
    std::size_t i = 0;
    for (const auto& v : list->get_array()) {
      PartKind k = kind;
      if (kind == PartKind::message) {
        if (const auto* o = v.if_object()) {
          const std::string_view role = string_member(*o, "role");
          // System or developer messages inside the list count as system parts but keep their list
          // path, so messages[0] with role "system" becomes kind system at "messages[0]".
          if (role == "system" || role == "developer") k = PartKind::system;
        }
      }
      // i also advances for dropped items, so indices always match the array.
      add(v, std::string(name) + "[" + std::to_string(i++) + "]", k);
    }
  }

 private:
  RequestParts& out_;
};

std::string dialect_of(const bj::object& o, std::string_view path) {
  const auto in_path = [&](std::string_view s) { return path.find(s) != std::string_view::npos; };
  // A recognised path decides the dialect. If the body lacks that dialect's list, the result is
  // empty with no fallback to the checks below.
  if (in_path("/chat/completions")) return o.contains("messages") ? "openai_chat" : "";
  if (in_path("/api/chat")) return o.contains("messages") ? "ollama" : "";
  if (in_path("/responses")) return o.contains("input") ? "responses" : "";
  // A "contents" key alone also selects gemini, whatever the path.
  if (in_path(":generateContent") || in_path(":streamGenerateContent") || o.contains("contents"))
    return o.contains("contents") ? "gemini" : "";
  if (in_path("/messages")) return o.contains("messages") ? "anthropic" : "";
  // With no recognised path, the body's shape decides: input with instructions or
  // previous_response_id means responses, and messages with a system key means anthropic.
  if (o.contains("input") && (o.contains("instructions") || o.contains("previous_response_id")))
    return "responses";
  if (o.contains("messages")) {
    const auto* system = o.if_contains("system");
    return system ? "anthropic" : "openai_chat";
  }
  return "";
}

}  // namespace

std::string text_hash(std::string_view text) {
  // Empty text gives an empty hash. Longer text is hashed on its first kMaxHashedText bytes only,
  // so texts that differ only after that share a hash.
  if (text.empty()) return {};
  return short_hash(cut(text, kMaxHashedText));
}

std::string plain_text(const bj::value& v) {
  std::string out;
  collect_text(v, out);
  return out;
}

RequestParts request_parts(const bj::value& body, std::string_view path) {
  RequestParts out;
  const auto* o = body.if_object();
  if (!o) return out;
  out.dialect = dialect_of(*o, path);
  // With no dialect nothing else is filled in, which empty() and write_json rely on.
  if (out.dialect.empty()) return out;
  Builder b(out);
  const auto* tools = o->if_contains("tools");
  // Tools come first, then system, then messages, so parts keep the order the prefix is built in.
  b.add_array(tools, "tools", PartKind::tool);
  if (out.dialect == "anthropic") {
    if (const auto* s = o->if_contains("system"); s && !s->is_null())
      b.add(*s, "system", PartKind::system);
    b.add_array(o->if_contains("messages"), "messages", PartKind::message);
  } else if (out.dialect == "responses") {
    if (const auto* s = o->if_contains("instructions"); s && s->is_string())
      b.add(*s, "instructions", PartKind::system);
    // A plain string input becomes one part at "input"; anything that is not an array adds
    // nothing.
    if (const auto* input = o->if_contains("input"); input && input->is_string()) {
      b.add(*input, "input", PartKind::message);
    } else {
      b.add_array(input, "input", PartKind::message);
    }
    if (auto prev = string_member(*o, "previous_response_id"); !prev.empty())
      out.previous_response_id = std::string(prev);
  } else if (out.dialect == "gemini") {
    const auto* s = o->if_contains("systemInstruction");
    // Either spelling is accepted, but the path is always recorded as "systemInstruction".
    if (!s) s = o->if_contains("system_instruction");
    if (s && !s->is_null()) b.add(*s, "systemInstruction", PartKind::system);
    b.add_array(o->if_contains("contents"), "contents", PartKind::message);
  } else {
    // openai_chat and ollama share the same messages shape.
    b.add_array(o->if_contains("messages"), "messages", PartKind::message);
  }
  return out;
}

RequestParts request_parts(std::string_view body, std::string_view path) {
  boost::system::error_code ec;
  bj::parse_options opts;
  opts.max_depth = decode::kMaxJsonDepth;
  const bj::value v = bj::parse(body, ec, {}, opts);
  // Any parse error, including depth past kMaxJsonDepth, gives an empty result, which write_json
  // writes as null.
  if (ec) return {};
  return request_parts(v, path);
}

void write_json(json::Writer& w, const RequestParts& p) {
  if (p.empty()) {
    w.null();
    return;
  }
  w.begin_object();
  w.member("dialect", p.dialect);
  w.key("parts");
  w.begin_array();
  for (const auto& part : p.parts) {
    w.begin_object();
    w.member("path", part.path);
    w.member("kind", part_kind_name(part.kind));
    // Every part writes the same members, with role and text_hash as empty strings when unset.
    w.member("role", part.role);
    w.member("hash", part.hash);
    w.member("chars", part.chars);
    w.member("cache_mark", part.cache_mark);
    w.member("tool_result", part.tool_result);
    w.member("text_hash", part.text_hash);
    w.key("call_ids");
    w.begin_array();
    for (const auto& id : part.call_ids)
      w.string(id);
    w.end_array();
    w.member("text", part.text);
    w.end_object();
  }
  w.end_array();
  w.member("parts_dropped", p.parts_dropped);
  w.member("previous_response_id", p.previous_response_id);
  w.end_object();
}

}  // namespace vantora::store
