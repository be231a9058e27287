#pragma once
// The two ways an operation fails. Both carry a French sentence (or the store's own text) that
// the page shows unchanged; they are caught once, where a command answers the page.

#include <stdexcept>
#include <string>

namespace kuv {

// An operation refused what it was asked: the sentence is meant for the user.
class Refusal : public std::runtime_error {
 public:
  explicit Refusal(const std::string& sentence) : std::runtime_error(sentence) {}
};

// The storage engine failed; the text is the engine's own message.
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace kuv
