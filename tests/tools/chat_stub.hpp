#pragma once
// A chat-completions stand-in on 127.0.0.1 (plain HTTP) for the tests of the assistant's model
// call: it answers every request with the reply it was given and records what it received.
// It serves from its own thread from construction to destruction; every member may be called
// from any thread meanwhile.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::testing {

class ChatStub {
 public:
  struct Request {
    std::string method;
    std::string path;
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
  };

  ChatStub();
  ~ChatStub();
  ChatStub(const ChatStub&) = delete;
  ChatStub& operator=(const ChatStub&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", the address an owner would type.
  std::string base_url() const;

  // Every later request gets this status and body.
  void reply(int status, std::string body, std::string content_type = "application/json");
  // Every later request gets a 200 chat-completions answer whose message content is `content`.
  void reply_with_content(std::string_view content);

  int request_count() const;
  std::optional<Request> last_request() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kuv::testing
