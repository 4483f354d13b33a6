// WebSocket dialects: OpenAI Realtime events, Responses events over a
// WebSocket (read by the Responses stream reader), and Gemini Live messages.

#include "decode/websocket.hpp"

#include <charconv>

#include "decode/rules.hpp"

namespace vantora::decode {

using namespace detail;

namespace {

// Decoded size of base64 text (padding and all), without decoding it.
std::uint64_t base64_bytes(std::string_view b64) {
  // Strips '=' padding and then counts 3 bytes per 4 characters: "AAAA" gives 3, "AAA=" gives 2
  // and "AA==" gives 1. The characters themselves are not checked.
  while (!b64.empty() && b64.back() == '=')
    b64.remove_suffix(1);
  return b64.size() * 3 / 4;
}

// The sample rate named in a MIME type such as "audio/pcm;rate=24000"; 24 kHz
// when none is.
double pcm_bytes_per_second(std::optional<std::string_view> mime) {
  if (mime) {
    if (auto at = mime->find("rate="); at != std::string_view::npos) {
      unsigned rate = 0;
      const auto s = mime->substr(at + 5);
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), rate);
      // Two bytes per sample: rate=16000 gives 32000 bytes per second. from_chars stops at the
      // first non-digit, so "rate=16000;x" also works; a rate of 0 or an unreadable one falls
      // back.
      if (ec == std::errc() && rate > 0) return 2.0 * rate;
    }
  }
  return kPcm24kBytesPerSecond;
}

void audio(std::uint64_t bytes, double per_second, std::vector<Delta>& out) {
  // An empty chunk adds no delta.
  if (bytes == 0) return;
  // Duration in seconds: 48000 bytes at 24 kHz is 1.0.
  out.emplace_back(AudioDelta{bytes, static_cast<double>(bytes) / per_second});
}

// "input text 12, audio 30; output text 5, audio 80": the split of a usage
// by modality, or "" when the usage has none.
std::string modality_split(Ref input, Ref output) {
  std::string out;
  const auto part = [&](std::string_view label, Ref details) {
    const auto text = integer(get(details, "text_tokens"));
    const auto sound = integer(get(details, "audio_tokens"));
    // A side with neither count adds nothing. One with only audio reads "input audio 30"; the
    // comma appears only after a text count.
    if (!text && !sound) return;
    if (!out.empty()) out += "; ";
    out += label;
    if (text) out += " text " + std::to_string(*text);
    if (sound) out += std::string(text ? "," : "") + " audio " + std::to_string(*sound);
  };
  part("input", input);
  part("output", output);
  return out;
}

}  // namespace

WsProtocol ws_protocol_for(std::string_view path) {
  // The query is cut first, so "/v1/realtime?model=x" still ends with "/realtime".
  path = path.substr(0, path.find('?'));
  // Matched anywhere in the path and checked before the suffixes.
  if (path.find("BidiGenerateContent") != std::string_view::npos) return WsProtocol::live;
  if (path.ends_with("/realtime")) return WsProtocol::realtime;
  if (path.ends_with("/responses")) return WsProtocol::responses;
  return WsProtocol::other;
}

std::uint32_t WsDecoder::call_index(std::string_view id) {
  // Linear search over the remembered ids. An empty id is stored like any other, so calls without
  // an id share one index.
  for (const auto& [known, index] : calls_)
    if (known == id) return index;
  const std::uint32_t index = next_call_++;
  // Past the limit, new ids still get numbers but are not remembered, so a later repeat of such an
  // id gets a fresh index.
  if (calls_.size() < kMaxCallsTracked) calls_.emplace_back(std::string(id), index);
  return index;
}

WsTurnEvent WsDecoder::decode(bool from_client, std::string_view text, std::vector<Delta>& out) {
  switch (protocol_) {
    case WsProtocol::realtime:
      return realtime(from_client, text, out);
    case WsProtocol::responses:
      return responses(from_client, text, out);
    case WsProtocol::live:
      return live(from_client, text, out);
    case WsProtocol::other:
      break;
  }
  // For other connections the event is all false and nothing is appended.
  return {};
}

WsTurnEvent WsDecoder::realtime(bool from_client, std::string_view text, std::vector<Delta>& out) {
  WsTurnEvent ev;
  const Ref p = scratch_document().parse(text);
  const auto type = str(get(p, "type"));
  if (!type) return ev;
  // Client messages yield no deltas; only response.create asks for a response.
  if (from_client) {
    ev.asks = *type == "response.create";
    return ev;
  }
  if (*type == "session.created" || *type == "session.updated") {
    if (auto model = str(get(p, "session", "model")))
      out.emplace_back(ModelDelta{std::string(*model)});
  } else if (*type == "response.created") {
    ev.starts = true;
    if (auto id = str(get(p, "response", "id")))
      out.emplace_back(ResponseIdDelta{std::string(*id)});
  } else if (*type == "response.output_text.delta" || *type == "response.text.delta" ||
             *type == "response.output_audio_transcript.delta" ||
             *type == "response.audio_transcript.delta") {
    // Text and transcript deltas, in both the newer and the older event names, all become text.
    text_rule<TextDelta>(get(p, "delta"), out);
  } else if (*type == "response.output_audio.delta" || *type == "response.audio.delta") {
    // Audio here is counted at the fixed 24 kHz PCM rate.
    if (auto b64 = str(get(p, "delta"))) audio(base64_bytes(*b64), kPcm24kBytesPerSecond, out);
  } else if (*type == "response.output_item.added") {
    const Ref item = get(p, "item");
    if (str(get(item, "type")) == std::optional<std::string_view>("function_call")) {
      auto id = owned(str(get(item, "call_id")));
      const auto item_id = str(get(item, "id"));
      // Keyed by the item id when present, so the argument deltas below, which carry item_id, map
      // to the same index.
      const std::uint32_t index = call_index(item_id ? *item_id : id.value_or(""));
      out.emplace_back(ToolStartDelta{index, std::move(id), owned(str(get(item, "name")))});
    }
  } else if (*type == "response.function_call_arguments.delta") {
    auto id = str(get(p, "item_id"));
    if (!id) id = str(get(p, "call_id"));
    // Empty argument fragments are dropped.
    if (auto args = str(get(p, "delta")); args && !args->empty())
      out.emplace_back(ToolArgsDelta{call_index(id.value_or("")), std::string(*args)});
  } else if (*type == "response.done") {
    ev.ends = true;
    const Ref r = get(p, "response");
    const Ref u = get(r, "usage");
    if (is_object(u)) {
      UsageDelta d;
      d.usage.input_tokens = integer(get(u, "input_tokens"));
      d.usage.output_tokens = integer(get(u, "output_tokens"));
      d.usage.cache_read_tokens = integer(get(u, "input_token_details", "cached_tokens"));
      out.emplace_back(std::move(d));
      // The modality note follows the usage delta and appears only when some split exists.
      if (auto split =
              modality_split(get(u, "input_token_details"), get(u, "output_token_details"));
          !split.empty())
        out.emplace_back(NoteDelta{"usage by modality: " + split});
    }
    if (auto status = str(get(r, "status"))) out.emplace_back(StopDelta{std::string(*status)});
    // The error text is built from all of status_details, not just its error member.
    if (const Ref e = get(r, "status_details", "error"); is_object(e))
      out.emplace_back(ErrorDelta{error_text(get(r, "status_details"))});
  } else if (*type == "error") {
    out.emplace_back(ErrorDelta{error_text(p)});
  }
  return ev;
}

WsTurnEvent WsDecoder::responses(bool from_client, std::string_view text, std::vector<Delta>& out) {
  WsTurnEvent ev;
  std::optional<std::string> type;
  {
    const Ref p = scratch_document().parse(text);
    // type is copied because the scratch document is parsed again below, when an error message
    // needs its text.
    type = owned(str(get(p, "type")));
  }
  if (!type) return ev;
  if (from_client) {
    ev.asks = *type == "response.create";
    return ev;
  }
  ev.starts = *type == "response.created";
  ev.ends = *type == "response.completed" || *type == "response.failed" ||
            *type == "response.incomplete" || *type == "error";
  // The whole message goes to the Responses stream decoder, which appends its deltas.
  responses_decoder_.decode_text(text, out);
  // An error delta is added only when the decoder did not already end with one, so an error is not
  // reported twice.
  if (*type == "error" && (out.empty() || !std::holds_alternative<ErrorDelta>(out.back()))) {
    const Ref p = scratch_document().parse(text);
    out.emplace_back(ErrorDelta{error_text(p)});
  }
  return ev;
}

WsTurnEvent WsDecoder::live(bool from_client, std::string_view text, std::vector<Delta>& out) {
  WsTurnEvent ev;
  const Ref p = scratch_document().parse(text);
  // Messages that are not JSON objects are ignored in both directions.
  if (!is_object(p)) return ev;
  if (from_client) {
    if (const Ref setup = get(p, "setup"); is_object(setup)) {
      if (auto model = str(get(setup, "model"))) out.emplace_back(ModelDelta{std::string(*model)});
    }
    if (const Ref c = get(p, "clientContent"); is_object(c))
      ev.asks = is_true(get(c, "turnComplete"));
    // Realtime input and tool responses always count as asking.
    if (is_object(get(p, "realtimeInput")) || is_object(get(p, "toolResponse"))) ev.asks = true;
    return ev;
  }
  if (const Ref sc = get(p, "serverContent"); is_object(sc)) {
    // starts is set per part, so an empty or missing parts list does not start a turn.
    for (const Ref part : items(get(sc, "modelTurn", "parts"))) {
      ev.starts = true;
      text_rule<TextDelta>(get(part, "text"), out);
      if (const Ref inline_data = get(part, "inlineData"); is_object(inline_data)) {
        if (auto b64 = str(get(inline_data, "data")))
          audio(base64_bytes(*b64), pcm_bytes_per_second(str(get(inline_data, "mimeType"))), out);
      }
    }
    if (const Ref t = get(sc, "outputTranscription"); is_object(t)) {
      ev.starts = true;
      text_rule<TextDelta>(get(t, "text"), out);
    }
    // A message that is both interrupted and turn-complete yields two stop deltas.
    if (is_true(get(sc, "interrupted"))) {
      out.emplace_back(NoteDelta{"interrupted"});
      out.emplace_back(StopDelta{"interrupted"});
      ev.ends = true;
    }
    if (is_true(get(sc, "turnComplete"))) {
      out.emplace_back(StopDelta{"turn_complete"});
      ev.ends = true;
    }
  }
  if (const Ref call = get(p, "toolCall"); is_object(call)) {
    for (const Ref fc : items(get(call, "functionCalls"))) {
      ev.starts = true;
      auto id = owned(str(get(fc, "id")));
      // Calls are numbered by id; calls without an id share the empty id's index.
      const std::uint32_t index = call_index(id.value_or(""));
      out.emplace_back(ToolStartDelta{index, std::move(id), owned(str(get(fc, "name")))});
      // Arguments are emitted only when they turn into non-empty text.
      if (auto args = argument_text(get(fc, "args")); !args.empty())
        out.emplace_back(ToolArgsDelta{index, std::move(args)});
    }
    // The model waits for the tool's answer: this turn is over.
    ev.ends = true;
  }
  if (const Ref u = get(p, "usageMetadata"); is_object(u)) {
    UsageDelta d;
    d.usage.input_tokens = integer(get(u, "promptTokenCount"));
    d.usage.output_tokens = integer(get(u, "responseTokenCount"));
    // The response token count is preferred, with the candidates count as fallback.
    if (!d.usage.output_tokens) d.usage.output_tokens = integer(get(u, "candidatesTokenCount"));
    d.usage.cache_read_tokens = integer(get(u, "cachedContentTokenCount"));
    d.usage.reasoning_tokens = integer(get(u, "thoughtsTokenCount"));
    out.emplace_back(std::move(d));
  }
  // The error text comes from the whole message.
  if (const Ref e = get(p, "error"); is_object(e)) out.emplace_back(ErrorDelta{error_text(p)});
  return ev;
}

}  // namespace vantora::decode
