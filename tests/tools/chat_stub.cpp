/*
 * Runs an HTTP server on its own thread that answers GET and POST on any path with one
 * configurable reply, while counting the requests and keeping the last. The server's threads and
 * the test meet in State, where a mutex guards both the reply and the record. The constructor
 * binds the port before it starts the thread, and the destructor joins the thread before State
 * goes away.
 */
#include "tools/chat_stub.hpp"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace kuv::testing {

namespace {

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

struct ChatStub::State {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> finished{false};

  mutable std::mutex mutex;
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  int count = 0;
  std::optional<Request> last;

  void answer(const httplib::Request& in, httplib::Response& out) {
    Request seen{.method = in.method, .path = in.path, .headers = {}, .body = in.body};
    for (const auto& [name, value] : in.headers) seen.headers[lower(name)] = value;
    std::lock_guard lock(mutex);
    ++count;
    last = std::move(seen);
    out.status = status;
    // An empty body sets no content, so no content type is sent either.
    if (!body.empty()) out.set_content(body, content_type);
  }
};

std::optional<std::string> ChatStub::Request::header(std::string_view name) const {
  auto it = headers.find(lower(std::string(name)));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

ChatStub::ChatStub() : state_(std::make_unique<State>()) {
  // The raw pointer stays valid because State lives on the heap, and the destructor ends the
  // serving thread before state_ is released.
  auto handler = [state = state_.get()](const httplib::Request& in, httplib::Response& out) {
    state->answer(in, out);
  };
  state_->server.set_tcp_nodelay(true);
  state_->server.Get(".*", handler);
  state_->server.Post(".*", handler);
  // Bound and listening from here on: a request made before the thread starts waits in the
  // backlog.
  state_->port = state_->server.bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists: the destructor does not run for a constructor that throws, so
  // nothing would join it.
  if (state_->port <= 0) throw std::runtime_error("chat stub: no free port on 127.0.0.1");
  state_->thread = std::thread([state = state_.get()] {
    state->server.listen_after_bind();
    state->finished = true;
  });
}

ChatStub::~ChatStub() {
  // stop() does nothing until the loop runs, so wait for it to have started (or ended).
  while (!state_->server.is_running() && !state_->finished) std::this_thread::yield();
  state_->server.stop();
  // Destroying a std::thread that is still joinable would end the program.
  state_->thread.join();
}

int ChatStub::port() const {
  return state_->port;
}

std::string ChatStub::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void ChatStub::reply(int status, std::string body, std::string content_type) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
  state_->body = std::move(body);
  state_->content_type = std::move(content_type);
}

void ChatStub::reply_with_content(std::string_view content) {
  nlohmann::json answer = {
      {"object", "chat.completion"},
      {"choices",
       nlohmann::json::array(
           {{{"index", 0},
             {"finish_reason", "stop"},
             {"message", {{"role", "assistant"}, {"content", std::string(content)}}}}})}};
  reply(200, answer.dump());
}

int ChatStub::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

std::optional<ChatStub::Request> ChatStub::last_request() const {
  std::lock_guard lock(state_->mutex);
  return state_->last;
}

}  // namespace kuv::testing
