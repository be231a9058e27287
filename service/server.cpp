#include "service/server.hpp"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string_view>
#include <thread>

#include "service/listener.hpp"

namespace kuv::cloud {

namespace {

constexpr const char* kJsonType = "application/json";

void send_json(httplib::Response& res, const ApiReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, kJsonType);
}

void send_sentence(httplib::Response& res, int status) {
  send_json(res, ApiReply{status, nlohmann::json{{"error", sentence_for_status(status)}}.dump()});
}

// Holds one of the turns of ServerOptions::threads for as long as it lives.
class Turn {
 public:
  explicit Turn(std::counting_semaphore<>& turns) : turns_(turns) { turns_.acquire(); }
  ~Turn() { turns_.release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::counting_semaphore<>& turns_;
};

// The clock the endpoints see: a pause (the slowing of a phone's logins under attack) gives the
// request's turn back while it sleeps, so that slowed logins never hold the turns that every
// other shop's requests need. Endpoints only run inside a turn.
class TurnYieldingClock : public UnixClock {
 public:
  TurnYieldingClock(UnixClock& inner, std::counting_semaphore<>& turns)
      : inner_(inner), turns_(turns) {}
  std::int64_t now() override { return inner_.now(); }
  void pause(std::int64_t ms) override {
    turns_.release();
    inner_.pause(ms);
    turns_.acquire();
  }
  void wait(const std::function<void()>& blocking) override {
    turns_.release();
    inner_.wait(blocking);
    turns_.acquire();
  }

 private:
  UnixClock& inner_;
  std::counting_semaphore<>& turns_;
};

// How the body of a request is framed, read from its head as it came, strictly: where two
// readers of the same bytes could find different requests in them (a proxy in front and this
// service, say), the request is refused rather than guessed at.
struct Framing {
  int refusal = 0;  // 400 or 413 when the request is refused
  bool chunked = false;
  std::size_t length = 0;
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

Framing framing_of(std::string_view head) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  Framing framing;
  // A head that never ended, or with a NUL that one reader ends a text at and another not.
  if (head.size() < kEnd.size() || head.substr(head.size() - kEnd.size()) != kEnd ||
      head.find('\0') != std::string_view::npos)
    return {400};
  std::optional<std::string_view> length;
  int encodings = 0;
  std::string_view rest = head.substr(head.find("\r\n") + 2);
  for (std::size_t end; (end = rest.find("\r\n")) != 0; rest.remove_prefix(end + 2)) {
    std::string_view line = rest.substr(0, end);
    // A line that folds onto the one before: read as part of that header by some, as a header
    // of its own by others.
    if (line.front() == ' ' || line.front() == '\t') return {400};
    const std::size_t colon = line.find(':');
    // A line that names no header: readers differ on what to make of it.
    if (colon == std::string_view::npos) return {400};
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (same_name(name, "Content-Length")) {
      if (length && *length != value) return {400};
      length = value;
    } else if (same_name(name, "Transfer-Encoding")) {
      // Only chunked bodies are read; any other coding would leave the body to be taken for
      // the next request.
      if (++encodings > 1 || !same_name(value, "chunked")) return {400};
      framing.chunked = true;
    }
  }
  if (length && framing.chunked) return {400};
  if (length) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    // Digits alone: no sign, no second number after a comma, nothing beyond 64 bits.
    if (error != std::errc{} || end != length->data() + length->size()) return {400};
    if (value > kMaxBodyBytes) return {413};
    framing.length = static_cast<std::size_t>(value);
  }
  return framing;
}

// The HTTP library parses and routes the requests of a connection the listener hands it; its
// own listening and thread pool are not used.
class Router : public httplib::Server {
 public:
  // Reads one request from `connection` and answers it; false when the connection must end.
  bool answer(TlsConnection& connection, bool last) {
    bool closed = false;
    bool answered = process_request(connection, last, closed,
                                    [&](httplib::Request& req) { req.ssl = connection.ssl(); });
    // A head the library refused by itself, before our check ran, ends the connection as well:
    // what follows it on the connection cannot be trusted to start a request.
    if (answered && !connection.ending() && !connection.head_was_checked())
      connection.end_after_answer();
    return answered && !closed && !connection.ending();
  }
};

// The target as the client sent it, so that what it encoded stays encoded; a control byte (a
// line break above all) or a backslash is written as an escape, so that no target can forge a
// line or an escape of the log.
std::string loggable_target(const std::string& target) {
  std::string text;
  for (unsigned char c : target) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

}  // namespace

struct CloudServer::Impl {
  Impl(ApiContext context, const ServerOptions& options)
      : turns(static_cast<std::ptrdiff_t>(std::max<std::size_t>(options.threads, 1))),
        clock(context.clock, turns),
        ctx{context.store, clock, context.limits, context.password_work},
        log(options.log),
        listener(options) {}

  // The body of a request, read only once the head allowed it, and worked on in a turn. The
  // throttles count by the address the caps count by.
  ApiReply handle(const httplib::Request& req, const std::string& body) {
    Turn turn(turns);
    const TlsConnection* connection = TlsConnection::of(req);
    return handle_request(ctx, req.method, req.path, req.get_header_value("Authorization"), body,
                          connection ? connection->source_key() : req.remote_addr);
  }

  std::counting_semaphore<> turns;
  TurnYieldingClock clock;
  ApiContext ctx;
  Router router;
  std::function<void(const std::string&)> log;
  // Last, so that it is gone (its connections ended) before what they use.
  TlsListener listener;
};

CloudServer::CloudServer(ApiContext ctx, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(ctx, options)) {
  // A client that hangs up in the middle of its answer must cost one failed write, not the
  // process: writes to a closed socket raise SIGPIPE otherwise.
  signal(SIGPIPE, SIG_IGN);
  Router& server = impl_->router;
  server.set_payload_max_length(kMaxBodyBytes);
  // Announced in each answer's Keep-Alive header; the listener holds connections to them.
  server.set_keep_alive_timeout(kIdleBetweenRequests.count());
  server.set_keep_alive_max_count(kRequestsPerConnection);
  // The head has arrived, before any of the body is read. A body framed in a way that could be
  // read two ways, or announced beyond the largest one accepted, is refused at once, and the
  // connection ends with that answer: what follows on it cannot be trusted to start a request.
  // A body it announces gets the time a slow line needs to send it.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    TlsConnection* connection = TlsConnection::of(req);
    if (!connection) return httplib::Server::HandlerResponse::Unhandled;
    const Framing framing = framing_of(connection->head());
    if (framing.refusal != 0) {
      connection->end_after_answer();
      send_sentence(res, framing.refusal);
      return httplib::Server::HandlerResponse::Handled;
    }
    connection->head_checked();
    if (framing.chunked) {
      connection->expect_chunks(kMaxBodyBytes);
    } else {
      connection->expect_body(framing.length);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  Impl* impl = impl_.get();
  server.Post(".*", [impl](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    // Counted against our own limit as well: a compressed body carries no length that tells
    // what it inflates to, and is cut off as soon as it passes the limit, since a few bytes of it
    // may inflate to gigabytes. A body refused on the way ends its connection: its rest is never
    // read, so nothing after it can be trusted to start a request.
    std::string body;
    bool too_large = false;
    const bool complete = reader([&](const char* data, std::size_t size) {
      too_large = body.size() + size > kMaxBodyBytes;
      if (!too_large) body.append(data, size);
      return !too_large;
    });
    if (!complete || too_large) {
      TlsConnection* connection = TlsConnection::of(req);
      if (connection) connection->end_after_answer();
      too_large = too_large || res.status == 413 ||
                  (connection && connection->framing_fault() == TlsConnection::Fault::too_large);
      send_sentence(res, too_large ? 413 : 400);
      return;
    }
    send_json(res, impl->handle(req, body));
  });
  // The other methods are routed too, so that they get the same answer as an unknown path.
  auto without_body = [impl](const httplib::Request& req, httplib::Response& res) {
    send_json(res, impl->handle(req, ""));
  };
  server.Get(".*", without_body);
  server.Put(".*", without_body);
  server.Patch(".*", without_body);
  server.Delete(".*", without_body);
  server.Options(".*", without_body);
  // Whatever the library answers by itself (no route for the method, a malformed request, a
  // body over the limit) still gets a JSON sentence.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_sentence(res, res.status);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { send_sentence(res, 500); });
  if (impl_->log) {
    server.set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
      // Bytes that never formed a request line (the unread rest of a refused body) are no
      // request to log.
      if (req.method.empty()) return;
      impl->log(req.method + " " + loggable_target(req.target) + " " + std::to_string(res.status));
    });
  }
}

CloudServer::~CloudServer() {
  stop();
}

int CloudServer::port() const {
  return impl_->listener.port();
}

std::uint64_t CloudServer::handshakes_begun() const {
  return impl_->listener.handshakes_begun();
}

bool CloudServer::run() {
  running_ = true;
  Impl* impl = impl_.get();
  impl->listener.run([impl](TlsConnection& connection) {
    for (std::size_t i = 0; i < kRequestsPerConnection; ++i) {
      if (!connection.next_request(i == 0)) return;
      const bool last = i + 1 == kRequestsPerConnection || impl->listener.stopping();
      if (!impl->router.answer(connection, last)) return;
    }
  });
  running_ = false;
  return true;
}

void CloudServer::stop() {
  std::lock_guard lock(stop_mutex_);
  // The listener's stop holds for a run() that has not started yet, so only a running one is
  // waited for.
  impl_->listener.stop();
  while (running_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kuv::cloud
