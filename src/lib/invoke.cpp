#include "lib/invoke.hpp"

#include <nlohmann/json.hpp>

#include "stock/json_text.hpp"

namespace kuv::app {

AnswerText answer_text(const nlohmann::json& value) {
  return AnswerText{json_text(value)};
}

std::string reply_envelope(const CommandResult& result) {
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
