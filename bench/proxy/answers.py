#!/usr/bin/env python3
"""Writes the answers the benches serve into DIR: answer.json (a 241-byte
chat completion), stream.sse (a 67 KB stream of 400 chat-completion chunks)
and long.sse (LONG_EVENTS chunks, for the memory run).

  answers.py DIR [LONG_EVENTS]
"""
import json, sys
work = sys.argv[1]
long_events = int(sys.argv[2]) if len(sys.argv) > 2 else 0
answer = {"id": "chatcmpl-9x", "object": "chat.completion", "model": "gpt-4o-mini",
          "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello!"},
                       "finish_reason": "stop"}],
          "usage": {"prompt_tokens": 9, "completion_tokens": 2, "total_tokens": 11}}
text = json.dumps(answer, separators=(",", ":"))
text += " " * (241 - len(text))
assert len(text) == 241, len(text)
open(work + "/answer.json", "w").write(text)
words = ["The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."]
out = []
for i in range(400):
    chunk = {"id": "chatcmpl-9x", "object": "chat.completion.chunk", "created": 1700000000,
             "model": "gpt-4o-mini",
             "choices": [{"index": 0, "delta": {"content": words[i % len(words)]},
                          "finish_reason": None}]}
    out.append("data: " + json.dumps(chunk, separators=(",", ":")) + "\n\n")
out[-1] = "data: [DONE]\n\n"
open(work + "/stream.sse", "w").write("".join(out))
with open(work + "/long.sse", "w") as f:
    for i in range(max(long_events - 1, 0)):
        chunk = {"id": "chatcmpl-9x", "object": "chat.completion.chunk", "created": 1700000000,
                 "model": "gpt-4o-mini",
                 "choices": [{"index": 0, "delta": {"content": words[i % len(words)]},
                              "finish_reason": None}]}
        f.write("data: " + json.dumps(chunk, separators=(",", ":")) + "\n\n")
    f.write("data: [DONE]\n\n")
