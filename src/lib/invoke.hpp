#pragma once
// What a command of the page answers, and how the answer travels back to it.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::app {

// A resolved answer: the text of one JSON value, compact and valid UTF-8, which the bridges hand
// to the page as it is. The answers that carry the state snapshot are written as text from the
// rows (run_stock_op_text); the others are dumped once, where their command ends.
struct AnswerText {
  std::string text;
  bool operator==(const AnswerText&) const = default;
};

// value.dump() with invalid UTF-8 replaced: never throws on a text that is not UTF-8.
AnswerText answer_text(const nlohmann::json& value);

// A command either resolves with one JSON value or rejects with one French sentence, which the
// page shows as it is.
using CommandResult = std::expected<AnswerText, std::string>;

// Hands a command's answer back to the page. Called exactly once, from any thread: the shell
// takes the answer over to its event-loop thread itself.
using Reply = std::function<void(CommandResult)>;

// The text both bridges write into the page's reply: {"ok":<answer>} or {"err":"<sentence>"},
// the answer's text spliced in as it is, the sentence's invalid UTF-8 replaced. Throws nothing
// but for memory.
std::string reply_envelope(const CommandResult& result);

}  // namespace kuv::app
