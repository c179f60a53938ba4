#pragma once
// One multiplexed Redis connection on a strand: commands are pipelined on
// one socket and each reply, parsed by hiredis's reply reader, goes to the
// command it answers. A reply later than the reply limit fails its command
// and closes the connection, since later replies could no longer be matched.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/meta/store/kv_log/service.h"

struct redisReader;

namespace qel::meta::store::redis_log {

// Builds a command's arguments (GCC 12 miscompiles braced lists held in a
// coroutine frame).
template <typename... A>
std::vector<std::string> cmd(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

using kv_log::Strand;

struct RedisParams {
  std::string host;  // TCP host, empty for a socket path
  std::uint16_t port = 6379;
  std::string socket_path;  // Unix-domain socket
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::uint64_t> database;
};

// Parses redis://, redis+unix://, unix:// and the valkey forms; TLS forms
// are refused. The error text is the parser's.
std::optional<RedisParams> parse_redis_url(std::string_view url, std::string* error);

struct Reply {
  enum Type { String, Array, Integer, Nil, Status, Error, Other } type = Nil;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;
};

// A failed command: `transport` marks failures that empty the connection
// slot (I/O, dropped connection, timeout).
struct Failure {
  std::string text;
  bool transport = false;
};

template <typename T>
using Fallible = std::expected<T, Failure>;

// The reply limit of a command when `bytes` of commands, its own included,
// are still unanswered on the connection.
std::chrono::milliseconds scaled_reply_limit(std::chrono::milliseconds limit, std::uint64_t bytes);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  static asio::awaitable<Fallible<std::shared_ptr<Connection>>> open(
      Strand strand, const RedisParams& params, std::chrono::milliseconds connect_limit,
      std::chrono::milliseconds reply_limit);

  // Sends one command; an error reply is a failure (not a transport one).
  asio::awaitable<Fallible<Reply>> command(std::vector<std::string> args);
  void close();

 private:
  struct Waiter;
  struct Socket;  // the stream socket, kept out of this header
  Connection(Strand strand, std::chrono::milliseconds reply_limit);
  asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
  asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
  void fail_all(const std::string& text);

  Strand strand_;
  std::unique_ptr<Socket> socket_;
  std::chrono::milliseconds reply_limit_;
  redisReader* reader_ = nullptr;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  std::string out_;
  std::uint64_t pending_bytes_ = 0;  // of the commands in `waiting_`
  bool writing_ = false;
  bool broken_ = false;
  std::string broken_text_;
};

}  // namespace qel::meta::store::redis_log
