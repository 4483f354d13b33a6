/*
 * Recognises which chat dialect a JSON payload belongs to by its members, forwards it to that
 * dialect's decoder, and provides helpers shared by the dialects. decode_text trims the text and
 * skips end markers. decode_body parses into a per-thread scratch document, and dispatch recurses
 * into arrays and picks a dialect from one scan of each object's members. After decoding,
 * drop_repeated_ids removes response ids already passed on, keeping the decoder's last id across
 * calls.
 */
#include "decode/decoder.hpp"

#include "decode/rules.hpp"
#include "text/text.hpp"

namespace vantora::decode {

namespace detail {

std::string compact(Ref v) {
  return to_compact(v);
}

std::string argument_text(Ref v) {
  // Null yields an empty string, which callers treat as no arguments.
  if (is_null(v)) return {};
  // A string is returned raw as argument text; any other JSON is compacted.
  if (auto s = str(v)) return std::string(*s);
  return to_compact(v);
}

Document& scratch_document() {
  // One document per thread, reused by every parse on that thread.
  thread_local Document document;
  return document;
}

std::string error_text(Ref v) {
  // Example: {"error":{"message":"x"}} gives x, {"error":"y"} gives y, and a payload with none of
  // these gives its own compact JSON.
  if (auto s = str(get(v, "error", "message"))) return std::string(*s);
  if (auto s = str(get(v, "error"))) return std::string(*s);
  if (auto s = str(get(v, "message"))) return std::string(*s);
  return compact(v);
}

}  // namespace detail

namespace {

using namespace detail;

bool is_anthropic_event(std::string_view type) {
  return type == "message_start" || type == "message_delta" || type == "message_stop" ||
         type == "content_block_start" || type == "content_block_delta" ||
         type == "content_block_stop";
}

// The members the choice of dialect looks at, found in one pass.
struct Shape {
  Ref type;
  Ref object;
  bool content = false;
  bool choices = false;
  bool candidates = false;
  bool usage_metadata = false;
  bool done = false;
  bool error = false;
  Ref bedrock_metrics;

  // Switching on name length first means each member is compared against at most two names.
  explicit Shape(Ref p) {
    // Of repeated names the last counts.
    for_each_member(p, [&](std::string_view k, Ref m) {
      switch (k.size()) {
        case 4:
          if (k == "type") type = m;
          // done counts by presence, whatever its value.
          if (k == "done") done = true;
          break;
        case 5:
          if (k == "error") error = true;
          break;
        case 6:
          if (k == "object") object = m;
          break;
        case 7:
          if (k == "content") content = true;
          if (k == "choices") choices = true;
          break;
        case 10:
          if (k == "candidates") candidates = true;
          break;
        case 13:
          if (k == "usageMetadata") usage_metadata = true;
          break;
        case 32:
          if (k == "amazon-bedrock-invocationMetrics") bedrock_metrics = m;
          break;
        default:
          break;
      }
    });
  }
};

void dispatch(Ref p, std::vector<Delta>& out, std::uint32_t& next_tool_index);

// The choice of dialect by the payload's shape.
void dispatch_object(Ref p, const Shape& shape, std::vector<Delta>& out,
                     std::uint32_t& next_tool_index) {
  if (const auto type = str(shape.type)) {
    // A whole Anthropic message is told apart from its stream events by type "message" together
    // with content. Ping events carry nothing.
    if (*type == "message" && shape.content) return anthropic_message(p, out);
    if (*type == "ping") return;
    if (*type == "error") {
      out.emplace_back(ErrorDelta{error_text(p)});
      return;
    }
    if (type->starts_with("response.")) return openai_response_event(*type, p, out);
    if (is_anthropic_event(*type)) return anthropic_event(*type, p, out);
    if (is_cohere_event(*type)) return cohere_event(*type, p, out);
  }
  // Payloads with no type string, or one that matched none of the names above, reach these checks
  // in this order. Because error comes last, a payload with both choices and error goes to
  // openai_chat.
  if (str(shape.object) == std::optional<std::string_view>("response")) {
    return openai_response_object(p, out);
  }
  if (shape.choices) return openai_chat(p, out);
  if (shape.candidates || shape.usage_metadata) return gemini(p, out, next_tool_index);
  if (shape.done) return ollama(p, out, next_tool_index);
  if (shape.error) out.emplace_back(ErrorDelta{error_text(p)});
}

void dispatch(Ref p, std::vector<Delta>& out, std::uint32_t& next_tool_index) {
  if (is_array(p)) {
    // A body that is a JSON array is decoded item by item, with nested arrays flattened.
    for (const Ref item : items(p))
      dispatch(item, out, next_tool_index);
    return;
  }
  // Scalars are ignored.
  if (!is_object(p)) return;
  const Shape shape(p);
  dispatch_object(p, shape, out, next_tool_index);
  // Bedrock adds its own figures to the last event of any model's stream.
  if (shape.bedrock_metrics) bedrock_invocation_metrics(shape.bedrock_metrics, out);
}

}  // namespace

std::vector<Delta> Decoder::decode_text(std::string_view text) {
  std::vector<Delta> out;
  decode_text(text, out);
  return out;
}

void Decoder::decode_text(std::string_view text, std::vector<Delta>& out) {
  text = text::trim_unicode_space(text);
  // Blank text and the [DONE] marker produce no deltas.
  if (text.empty() || text == "[DONE]") return;
  decode_body(text, out);
}

bool Decoder::decode_body(std::string_view body, std::vector<Delta>& out) {
  const Ref root = scratch_document().parse(body);
  const std::size_t from = out.size();
  if (root) dispatch(root, out, next_tool_index_);
  // Runs even when parsing failed, in which case nothing was added and nothing changes.
  drop_repeated_ids(out, from);
  // Reports whether the body parsed as JSON, even if it produced no deltas.
  return static_cast<bool>(root);
}

void Decoder::drop_repeated_ids(std::vector<Delta>& out, std::size_t from) {
  // Compacts in place: to is where the next kept delta goes.
  std::size_t to = from;
  for (std::size_t i = from; i < out.size(); ++i) {
    if (const auto* x = std::get_if<ResponseIdDelta>(&out[i])) {
      // Example: ids a, a, b, a in turn keep a, b, a. Only an id equal to the last one kept is
      // dropped, and response_id_ carries over between calls.
      if (x->id == response_id_) continue;
      response_id_ = x->id;
    }
    if (to != i) out[to] = std::move(out[i]);
    ++to;
  }
  out.resize(to);
}

}  // namespace vantora::decode
