#pragma once
// What a command of the page answers, and how the answer travels back to it.

#include <cstddef>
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

// The longest answer the page is handed. Its engine holds a reply as one string, and the
// smaller of the two engines' limits is Chromium's 2^29 - 24 UTF-16 units (a UTF-8 byte is never
// fewer); past it the page would only learn that its request failed.
inline constexpr std::size_t kMaxAnswerBytes = 500'000'000;

// The text both bridges write into the page's reply: {"ok":<answer>} or {"err":"<sentence>"},
// the answer's text spliced in as it is, the sentence's invalid UTF-8 replaced. An answer longer
// than max_answer_bytes becomes the sentence that says so. Throws nothing but for memory.
std::string reply_envelope(const CommandResult& result,
                           std::size_t max_answer_bytes = kMaxAnswerBytes);

}  // namespace kuv::app
