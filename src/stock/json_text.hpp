#pragma once
// JSON text written piece by piece, byte for byte what nlohmann's dump() writes for the same value
// with the replace error handler: compact, object keys in ascending order, integers in decimal,
// strings escaped as dump() escapes them, and each ill-formed part of a UTF-8 text replaced by one
// U+FFFD. The snapshot's lists are written with it straight from the rows as SQLite steps them,
// so that a large shop's answer never exists as a document of its own.
//
// Everything written here is valid UTF-8 JSON by construction; nothing throws but for memory.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kuv {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

void append_json_integer(std::string& out, std::int64_t value);

// Appends value.dump() with the replace error handler.
void append_json_value(std::string& out, const nlohmann::json& value);

// value.dump() with the replace error handler: never throws on a text that is not UTF-8.
std::string json_text(const nlohmann::json& value);

// A JSON object whose members' values are JSON text already written. Its text lists the members
// by key in ascending order, as a dumped object does, whatever order they were set in: extra
// members (a ticket number, the copy's outcome) are spliced among the snapshot's lists without
// reading them again.
class ObjectText {
 public:
  ObjectText() = default;

  // The members of a JSON object, each value dumped. Throws std::logic_error for any other value:
  // every answer this type carries is an object.
  static ObjectText of(const nlohmann::json& object);

  // Sets member `key` to `value_text`, which must be the text of one JSON value; a member of the
  // same key is replaced.
  void set(std::string key, std::string value_text);
  bool contains(const std::string& key) const { return members_.count(key) != 0; }

  // {"key":value,...}.
  std::string text() const;

 private:
  std::map<std::string, std::string> members_;
};

}  // namespace kuv
