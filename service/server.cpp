#include "service/server.hpp"

#include <httplib.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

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

// The library listens with a backlog of 5, so a burst of devices connecting at once sees its
// connections dropped and retried a second later; the listening socket is widened once bound.
class ListeningServer : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

}  // namespace

struct CloudServer::Impl {
  Impl(ApiContext context, const ServerOptions& options)
      : ctx(context), server(options.cert.c_str(), options.key.c_str()), log(options.log) {}

  ApiContext ctx;
  ListeningServer server;
  std::function<void(const std::string&)> log;
};

CloudServer::CloudServer(ApiContext ctx, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(ctx, options)) {
  ListeningServer& server = impl_->server;
  if (!server.is_valid()) {
    throw std::runtime_error("Certificat ou clé TLS illisible : " + options.cert.string() + ", " +
                             options.key.string() + ".");
  }
  SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
  // A client that hangs up in the middle of its answer must cost one failed write, not the
  // process: writes to a closed socket raise SIGPIPE otherwise.
  signal(SIGPIPE, SIG_IGN);
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBodyBytes);
  const std::size_t threads = options.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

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
    send_json(res, handle_request(impl->ctx, "POST", req.path,
                                  req.get_header_value("Authorization"), body, req.remote_addr));
  });
  // The other methods are routed too, so that they get the same answer as an unknown path.
  auto without_body = [impl](const httplib::Request& req, httplib::Response& res) {
    send_json(res, handle_request(impl->ctx, req.method, req.path,
                                  req.get_header_value("Authorization"), "", req.remote_addr));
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
      impl->log(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }

  if (options.port == 0) {
    port_ = server.bind_to_any_port(options.host);
    if (port_ < 0) port_ = 0;
  } else if (server.bind_to_port(options.host, options.port)) {
    port_ = options.port;
  }
  if (port_ == 0) {
    throw std::runtime_error("Adresse d’écoute indisponible : " + options.host + ":" +
                             std::to_string(options.port) + ".");
  }
  server.widen_backlog();
}

CloudServer::~CloudServer() {
  stop();
}

bool CloudServer::run() {
  running_ = true;
  bool served = false;
  if (!stop_requested_) served = impl_->server.listen_after_bind();
  running_ = false;
  return served || stop_requested_;
}

void CloudServer::stop() {
  std::lock_guard lock(stop_mutex_);
  stop_requested_ = true;
  // The library ignores a stop that comes before its loop has started, so wait for the loop to
  // be running (or for run() to have given up) before asking it to stop.
  bool asked = false;
  while (running_) {
    if (!asked && impl_->server.is_running()) {
      impl_->server.stop();
      asked = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kuv::cloud
