#include "service/server.hpp"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <semaphore>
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

// The HTTP library parses and routes the requests of a connection the listener hands it; its
// own listening and thread pool are not used.
class Router : public httplib::Server {
 public:
  // Reads one request from `connection` and answers it; false when the connection must end.
  bool answer(TlsConnection& connection, bool last) {
    bool closed = false;
    bool answered = process_request(connection, last, closed,
                                    [&](httplib::Request& req) { req.ssl = connection.ssl(); });
    return answered && !closed;
  }
};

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

 private:
  UnixClock& inner_;
  std::counting_semaphore<>& turns_;
};

std::size_t content_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::size_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return length;
}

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
        ctx{context.store, clock, context.limits},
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
  // The head has arrived: a body it announces gets the time a slow line needs to send it (no
  // more than the largest body accepted, which is refused beyond anyway).
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (TlsConnection* connection = TlsConnection::of(req)) {
      connection->expect_body(std::min(content_length(req), kMaxBodyBytes));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  Impl* impl = impl_.get();
  server.Post(".*", [impl](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    // Counted against our own limit as well: chunked and compressed bodies carry no length the
    // library could check first. Past the limit the rest of a plain body is read and dropped, so
    // that the next request on the connection starts where it should; a compressed one is cut
    // off at once, since a few bytes of it may inflate to gigabytes.
    std::string body;
    bool too_large = false;
    const bool compressed = req.has_header("Content-Encoding");
    bool complete = reader([&](const char* data, std::size_t size) {
      if (too_large || body.size() + size > kMaxBodyBytes) {
        too_large = true;
        body.clear();
        return !compressed;
      }
      body.append(data, size);
      return true;
    });
    if (!complete || too_large) {
      send_sentence(res, too_large || res.status == 413 ? 413 : 400);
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
