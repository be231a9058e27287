#include "stock/json_text.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kuv {

namespace {

const char* const kReplacement = "\xEF\xBF\xBD";  // U+FFFD, in UTF-8

bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// The UTF-8 sequence that starts at `p`, n > 0 bytes being left, whose first byte is not ASCII.
// A well-formed sequence answers its length. An ill-formed one answers, negated, how many bytes
// one U+FFFD stands for: the longest start of a well-formed sequence found there, at least the
// first byte. That is how dump() replaces: the byte that broke a sequence is read again as the
// start of the next one.
int sequence_at(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  int length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // shorter forms written long
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // shorter forms written long
    if (lead == 0xF4) second_high = 0x8F;  // past U+10FFFF
  } else {
    return -1;  // a continuation byte, C0, C1 or F5 to FF cannot start a sequence
  }
  if (n < 2 || p[1] < second_low || p[1] > second_high) return -1;
  for (int i = 2; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= n || !is_continuation(p[i])) return -i;
  }
  return length;
}

void append_escape(std::string& out, unsigned char c) {
  static const char* const kHex = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out += '"';
  // Runs of bytes that need nothing go out in one append.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int sequence = sequence_at(p + i, n - i);
      if (sequence > 0) {
        i += static_cast<std::size_t>(sequence);
        continue;
      }
      out.append(text.data() + run, i - run);
      out += kReplacement;
      i += static_cast<std::size_t>(-sequence);
    } else {
      out.append(text.data() + run, i - run);
      append_escape(out, c);
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  out += json_text(value);
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ObjectText ObjectText::of(const nlohmann::json& object) {
  if (!object.is_object()) throw std::logic_error("an answer that is not a JSON object");
  ObjectText text;
  for (const auto& [key, value] : object.items()) text.members_.emplace(key, json_text(value));
  return text;
}

void ObjectText::set(std::string key, std::string value_text) {
  members_.insert_or_assign(std::move(key), std::move(value_text));
}

std::string ObjectText::text() const {
  std::size_t size = 2;
  for (const auto& [key, value] : members_) size += key.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, value] : members_) {
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace kuv
