// OpenAI dialects: chat completion chunks and whole completions (and every
// provider that copies that format), and the Responses stream events and
// whole response object.

#include "decode/rules.hpp"

namespace vantora::decode::detail {

namespace {

// The members of a chat choice the reader looks at, in one pass.
struct Choice {
  // The enumerators index m in the same order as the names handed to pick.
  enum { kIndex, kDelta, kMessage, kText, kFinishReason, kFilter };
  // An entry is empty when its member is absent.
  std::array<Ref, 6> m;
  explicit Choice(Ref c)
      : m(pick<6>(
            c, {"index", "delta", "message", "text", "finish_reason", "content_filter_results"})) {}
};

// One line of a content filter's findings (Azure OpenAI): each category with
// its severity, "detected" or "not detected", and "filtered" when it was.
std::string filter_findings(Ref results) {
  std::string out;
  for_each_member(results, [&](std::string_view category, Ref r) {
    if (!is_object(r)) return;
    std::string finding(category);
    if (auto severity = str(get(r, "severity"))) finding += " " + std::string(*severity);
    // `detected` is reported only when it is a boolean; any other value adds nothing.
    if (const Ref d = get(r, "detected"); d.is(Type::BOOL)) {
      finding += is_true(d) ? " detected" : " not detected";
    }
    if (is_true(get(r, "filtered"))) finding += " (filtered)";
    // Example: hate severity "safe" and violence severity "medium" with filtered true give "hate
    // safe, violence medium (filtered)".
    out += (out.empty() ? "" : ", ") + finding;
  });
  return out;
}

// Whether any category was filtered, detected, or of a severity above safe.
bool filter_flagged(Ref results) {
  bool flagged = false;
  for_each_member(results, [&](std::string_view, Ref r) {
    const auto severity = str(get(r, "severity"));
    // Any severity string other than "safe", such as "low", flags the results. Absent or
    // non-object results flag nothing.
    if (is_true(get(r, "filtered")) || is_true(get(r, "detected")) ||
        (severity && *severity != "safe")) {
      flagged = true;
    }
  });
  return flagged;
}

void chat_choice(const Choice& c, std::vector<Delta>& out) {
  // Streamed chunks carry `delta`, whole completions `message`.
  const Ref m = c.m[Choice::kDelta] ? c.m[Choice::kDelta] : c.m[Choice::kMessage];
  // All three reasoning keys are read, so a chunk carrying several gives one ReasoningDelta for
  // each, in this order.
  const auto [reasoning_content, reasoning, thinking, content, tool_calls, function_call] = pick<6>(
      m, {"reasoning_content", "reasoning", "thinking", "content", "tool_calls", "function_call"});
  text_rule<ReasoningDelta>(reasoning_content, out);
  text_rule<ReasoningDelta>(reasoning, out);
  text_rule<ReasoningDelta>(thinking, out);
  text_rule<TextDelta>(content, out);
  // A choice-level `text`, as completion-style choices carry it, is answer text that follows
  // `content`.
  text_rule<TextDelta>(c.m[Choice::kText], out);

  std::uint32_t position = 0;
  for (const Ref t : items(tool_calls)) {
    const auto [index_ref, id_ref, function] = pick<3>(t, {"index", "id", "function"});
    const auto [name_ref, arguments] = pick<2>(function, {"name", "arguments"});
    // An index that is missing or too large falls back to the entry's position. Example: two calls
    // without an index get 0 and 1.
    const std::uint32_t index = index32(index_ref).value_or(position);
    ++position;
    auto id = owned(str(id_ref));
    auto name = owned(str(name_ref));
    // Continuation chunks carry neither and only add argument text.
    if (id || name) out.emplace_back(ToolStartDelta{index, std::move(id), std::move(name)});
    // Null or absent arguments give "", so no empty args delta is emitted.
    if (auto args = argument_text(arguments); !args.empty()) {
      out.emplace_back(ToolArgsDelta{index, std::move(args)});
    }
  }

  if (function_call) {  // the older single-function form
    const auto [name_ref, arguments] = pick<2>(function_call, {"name", "arguments"});
    if (auto name = owned(str(name_ref))) {
      // The single-function form has no id and always uses tool index 0.
      out.emplace_back(ToolStartDelta{0, std::nullopt, std::move(name)});
    }
    if (auto args = argument_text(arguments); !args.empty()) {
      out.emplace_back(ToolArgsDelta{0, std::move(args)});
    }
  }

  if (auto reason = str(c.m[Choice::kFinishReason])) {
    out.emplace_back(StopDelta{std::string(*reason)});
  }
  // Findings on the output are noted only when the filter found something.
  if (const Ref f = c.m[Choice::kFilter]; filter_flagged(f)) {
    out.emplace_back(NoteDelta{"output content filter: " + filter_findings(f)});
  }
}

// A type naming a tool call item: at least five characters, ending in "_call".
bool is_call_type(std::string_view type) {
  // Example: "function_call" and "web_search_call" qualify; "message" and "reasoning" do not.
  return type.size() >= 5 && type.ends_with("_call");
}

void responses_usage(Ref u, std::vector<Delta>& out) {
  if (!is_object(u)) return;
  UsageDelta d;
  d.usage.input_tokens = integer(get(u, "input_tokens"));
  d.usage.output_tokens = integer(get(u, "output_tokens"));
  d.usage.reasoning_tokens = integer(get(u, "output_tokens_details", "reasoning_tokens"));
  d.usage.cache_read_tokens = integer(get(u, "input_tokens_details", "cached_tokens"));
  out.emplace_back(std::move(d));
}

}  // namespace

// Decodes one chat chunk or whole completion. It emits id, model, prompt filter notes, one choice,
// usage and timings, in that order.
void openai_chat(Ref p, std::vector<Delta>& out) {
  const auto [id, model, choices, usage, timings, prompt_filter] =
      pick<6>(p, {"id", "model", "choices", "usage", "timings", "prompt_filter_results"});
  // An empty id gives no delta, as an empty model name does below.
  if (auto s = str(id); s && !s->empty()) out.emplace_back(ResponseIdDelta{std::string(*s)});
  // Azure's first chunk names no model yet: an empty name is none.
  if (auto name = str(model); name && !name->empty()) {
    out.emplace_back(ModelDelta{std::string(*name)});
  }
  // Unlike output findings, prompt findings become a note whenever any category object is present,
  // even if every severity is safe.
  for (const Ref r : items(prompt_filter)) {
    if (auto findings = filter_findings(get(r, "content_filter_results")); !findings.empty()) {
      out.emplace_back(NoteDelta{"prompt content filter: " + findings});
    }
  }
  // Chat choices: the first one whose `index` is not an integer above 0.
  for (const Ref c : items(choices)) {
    const Choice choice(c);
    const auto i = integer(choice.m[Choice::kIndex]);
    // Example: choices with index 1 and then index 0 decode only the second. At most one choice is
    // decoded per payload.
    if (!i || *i == 0) {
      chat_choice(choice, out);
      break;
    }
  }
  if (is_object(usage)) {
    const auto [prompt, completion, completion_details, prompt_details] =
        pick<4>(usage, {"prompt_tokens", "completion_tokens", "completion_tokens_details",
                        "prompt_tokens_details"});
    UsageDelta d;
    d.usage.input_tokens = integer(prompt);
    d.usage.output_tokens = integer(completion);
    // When the details object is absent, get finds nothing and the count stays empty.
    d.usage.reasoning_tokens = integer(get(completion_details, "reasoning_tokens"));
    d.usage.cache_read_tokens = integer(get(prompt_details, "cached_tokens"));
    out.emplace_back(std::move(d));
  }
  // llama.cpp's server reports its own timing of the prompt and generation.
  if (is_object(timings)) {
    // integer rejects fractions and negatives, while number accepts any JSON number. Absent or
    // mistyped fields stay empty.
    TimingsDelta t;
    t.timings.prompt_tokens = integer(get(timings, "prompt_n"));
    t.timings.prompt_ms = number(get(timings, "prompt_ms"));
    t.timings.prompt_per_sec = number(get(timings, "prompt_per_second"));
    t.timings.predicted_tokens = integer(get(timings, "predicted_n"));
    t.timings.predicted_ms = number(get(timings, "predicted_ms"));
    t.timings.predicted_per_sec = number(get(timings, "predicted_per_second"));
    out.emplace_back(std::move(t));
  }
}

// Decodes one Responses stream event by its type; a type not listed gives no delta.
void openai_response_event(std::string_view type, Ref p, std::vector<Delta>& out) {
  // The output_index serves as the tool index, so an output_item.added and its later argument
  // deltas with the same output_index refer to one call. A missing index counts as 0.
  const std::uint32_t w = index32(get(p, "output_index")).value_or(0);
  // Both event types may name id and model, so each can produce the same deltas again.
  if (type == "response.created" || type == "response.in_progress") {
    if (auto id = str(get(p, "response", "id")))
      out.emplace_back(ResponseIdDelta{std::string(*id)});
    if (auto model = str(get(p, "response", "model"))) {
      out.emplace_back(ModelDelta{std::string(*model)});
    }
  } else if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    // Refusal text is passed on as ordinary answer text.
    text_rule<TextDelta>(get(p, "delta"), out);
  } else if (type == "response.reasoning_text.delta" ||
             type == "response.reasoning_summary_text.delta") {
    text_rule<ReasoningDelta>(get(p, "delta"), out);
  } else if (type == "response.output_item.added") {
    const Ref item = get(p, "item");
    const auto item_type = str(get(item, "type"));
    // Only item types ending in "_call" start a tool; an added message item produces nothing here.
    if (item_type && is_call_type(*item_type)) {
      auto id = owned(str(get(item, "call_id")));
      // call_id is preferred; the item id is used only when call_id is not a string.
      if (!id) id = owned(str(get(item, "id")));
      auto name = owned(str(get(item, "name")));
      // A call item without a name is named by its type, such as "web_search_call".
      if (!name) name = std::string(*item_type);
      out.emplace_back(ToolStartDelta{w, std::move(id), std::move(name)});
    }
  } else if (type == "response.function_call_arguments.delta" ||
             type == "response.custom_tool_call_input.delta" ||
             type == "response.mcp_call_arguments.delta") {
    if (auto args = argument_text(get(p, "delta")); !args.empty()) {
      out.emplace_back(ToolArgsDelta{w, std::move(args)});
    }
  } else if (type == "response.completed" || type == "response.incomplete" ||
             type == "response.failed") {
    const Ref r = get(p, "response");
    // Usage is emitted before the stop delta.
    responses_usage(get(r, "usage"), out);
    // Example: a response.incomplete with incomplete_details.reason "max_output_tokens" stops with
    // that reason. Without it, status is used, and without both, "completed".
    std::string reason = "completed";
    if (auto s = str(get(r, "incomplete_details", "reason"))) {
      reason = *s;
    } else if (auto status = str(get(r, "status"))) {
      reason = *status;
    }
    out.emplace_back(StopDelta{std::move(reason)});
    // An error object adds an error after the stop, so the stop reason still reaches the caller.
    if (is_object(get(r, "error"))) out.emplace_back(ErrorDelta{error_text(r)});
  } else if (type == "response.error") {
    out.emplace_back(ErrorDelta{error_text(p)});
  }
}

// Decodes a whole Responses object: id, model, each output item, usage, then a stop taken from
// `status`.
void openai_response_object(Ref p, std::vector<Delta>& out) {
  if (auto id = str(get(p, "id"))) out.emplace_back(ResponseIdDelta{std::string(*id)});
  if (auto model = str(get(p, "model"))) out.emplace_back(ModelDelta{std::string(*model)});
  // The index counts every output item, whatever its type. Example: output [message,
  // function_call] gives the call index 1.
  std::uint32_t k = 0;
  for (const Ref item : items(get(p, "output"))) {
    const std::uint32_t index = k++;
    const auto type = str(get(item, "type"));
    // An item without a string type still uses up its index.
    if (!type) continue;
    if (*type == "message") {
      for (const Ref part : items(get(item, "content")))
        text_rule<TextDelta>(get(part, "text"), out);
    } else if (*type == "reasoning") {
      for (const Ref part : items(get(item, "summary")))
        text_rule<ReasoningDelta>(get(part, "text"), out);
    } else if (is_call_type(*type)) {
      auto name = owned(str(get(item, "name")));
      if (!name) name = std::string(*type);
      out.emplace_back(ToolStartDelta{index, owned(str(get(item, "call_id"))), std::move(name)});
      // `arguments` wins whenever present, even when null, and a null gives "" and so no args
      // delta. `input` is read only when `arguments` is absent.
      const Ref args = has(item, "arguments") ? get(item, "arguments") : get(item, "input");
      if (auto text = argument_text(args); !text.empty()) {
        out.emplace_back(ToolArgsDelta{index, std::move(text)});
      }
    }
  }
  responses_usage(get(p, "usage"), out);
  // An absent status means no stop delta is emitted.
  if (auto status = str(get(p, "status"))) out.emplace_back(StopDelta{std::string(*status)});
}

}  // namespace vantora::decode::detail
