#include "lib/rest/http_server.h"

#include <httplib.h>

#include <cerrno>
#include <thread>

#include "lib/thread/thread.h"

namespace qel::rest {

struct HttpServer::Impl {
  httplib::Server http;
  std::uint16_t port = 0;
  std::thread thread;
};

namespace {

httplib::Server::Handler adapt(RestHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    RestRequest r;
    for (std::size_t i = 1; i < req.matches.size(); ++i) r.matches.push_back(req.matches[i].str());
    r.body = req.body;
    auto out = handler(r);
    res.status = out.status;
    res.set_content(std::move(out.body),
                    out.content_type.empty() ? "application/json" : out.content_type);
  };
}

}  // namespace

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, RestHandler handler) {
  impl_->http.Get(pattern, adapt(std::move(handler)));
}

void HttpServer::post(const std::string& pattern, RestHandler handler) {
  impl_->http.Post(pattern, adapt(std::move(handler)));
}

qel_error::Status HttpServer::bind(const std::string& host, std::uint16_t port) {
  errno = 0;
  if (port == 0) {
    const int bound = impl_->http.bind_to_any_port(host);
    if (bound <= 0) {
      return std::unexpected(qel_error::Error::from_errno(errno != 0 ? errno : EADDRNOTAVAIL));
    }
    impl_->port = static_cast<std::uint16_t>(bound);
  } else {
    if (!impl_->http.bind_to_port(host, port)) {
      return std::unexpected(qel_error::Error::from_errno(errno != 0 ? errno : EADDRINUSE));
    }
    impl_->port = port;
  }
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->port; }

qel_error::Status HttpServer::start(const std::string& thread_name) {
  Impl* s = impl_.get();
  auto t = qel_thread::start(thread_name, [s] { s->http.listen_after_bind(); });
  if (!t) return std::unexpected(t.error());
  impl_->thread = std::move(*t);
  return {};
}

void HttpServer::stop() {
  if (!impl_) return;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace qel::rest
