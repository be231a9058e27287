/*
 * Turns a command's result into the JSON text the page receives: a value is serialised once, then
 * spliced unparsed into an envelope, and an oversized answer is swapped for an error sentence.
 */
#include "lib/invoke.hpp"

#include <nlohmann/json.hpp>

#include "stock/json_text.hpp"

namespace kuv::app {

AnswerText answer_text(const nlohmann::json& value) {
  return AnswerText{json_text(value)};
}

namespace {

constexpr std::size_t kBytesPerMegabyte = 1'000'000;

std::string too_large_sentence(std::size_t bytes, std::size_t max_bytes) {
  // Rounded up while the limit rounds down: 500,000,001 bytes against 500,000,000 reads as 501
  // over 500, not as equal.
  const std::size_t size = (bytes + kBytesPerMegabyte - 1) / kBytesPerMegabyte;
  const std::size_t most = max_bytes / kBytesPerMegabyte;
  return "Boutique trop volumineuse pour être affichée : ses données font " + std::to_string(size) +
         " Mo, l’écran de KUV POS en lit au plus " + std::to_string(most) +
         " Mo. Contactez KUV Factory.";
}

}  // namespace

std::string reply_envelope(const CommandResult& result, std::size_t max_answer_bytes) {
  if (result && result->text.size() > max_answer_bytes) {
    // The nested call carries an error, so it skips this check and cannot recurse again.
    return reply_envelope(
        std::unexpected(too_large_sentence(result->text.size(), max_answer_bytes)));
  }
  std::string out;
  if (result) {
    out.reserve(result->text.size() + 7);
    out += "{\"ok\":";
    out += result->text;
  } else {
    out += "{\"err\":";
    append_json_string(out, result.error());
  }
  out += '}';
  return out;
}

}  // namespace kuv::app
