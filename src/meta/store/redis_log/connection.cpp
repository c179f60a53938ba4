/*
 * Runs a pipelined Redis client connection on asio, with hiredis parsing the replies. A command
 * appends its bytes to a shared output buffer, queues a waiter and sleeps; the write loop drains
 * the buffer, and the read loop hands each reply to the oldest waiter. Matching rests on order
 * alone, so a lost or surplus reply ends the connection for good through fail_all. The buffer,
 * queue and flags have no lock: the code must run on the connection's strand.
 */
#include "src/meta/store/redis_log/connection.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "src/meta/store/kv_log/formats.h"

namespace qel::meta::store::redis_log {

namespace {

// Makes a deep copy, so the hiredis reply can be freed right after. Strings are copied by length
// and may hold zero bytes. An error nested in an array stays an element of type Error, and reply
// types not listed become Other without their content.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_NIL:
      out.type = Reply::Nil;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Other;
      break;
  }
  return out;
}

// Writes the command as a RESP array of bulk strings: SELECT 2 becomes *2, $6, SELECT, $1, 2, each
// ended by CR LF. Lengths count bytes, so an argument may itself contain line breaks.
void append_command(std::string& out, const std::vector<std::string>& args) {
  out += fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) {
    out += fmt::format("${}\r\n", a.size());
    out.append(a);
    out += "\r\n";
  }
}

}  // namespace

// Returns nullopt and fills *error on refusal; on success *error is left alone. After the scheme,
// "u:p@h:6380/2?x" gives user u, password p, host h, port 6380 and database 2, and the query is
// dropped.
std::optional<RedisParams> parse_redis_url(std::string_view url, std::string* error) {
  auto refuse = [&](std::string text) -> std::optional<RedisParams> {
    *error = std::move(text);
    return std::nullopt;
  };
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return refuse("missing scheme");
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  RedisParams p;
  if (scheme == "redis+unix" || scheme == "unix" || scheme == "valkey+unix") {
    // For a socket URL only the path up to a question mark is used; the path must be absolute.
    const auto q = rest.find('?');
    p.socket_path = std::string(rest.substr(0, q));
    if (p.socket_path.empty() || p.socket_path.front() != '/') return refuse("invalid socket path");
    return p;
  }
  if (scheme != "redis" && scheme != "valkey") {
    return refuse(fmt::format("unsupported scheme \"{}\"", scheme));
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // Splitting at the last @ and then at the first colon lets a password contain both characters.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto c = info.find(':');
    if (c == std::string_view::npos) {
      if (!info.empty()) p.user = std::string(info);
    } else {
      if (c > 0) p.user = std::string(info.substr(0, c));
      p.password = std::string(info.substr(c + 1));
    }
  }
  std::string_view host = authority;
  // Brackets keep the colons of an IPv6 host apart from the one before the port: "[a::b]:70" gives
  // host "a::b" and leaves ":70".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse("invalid IPv6 host");
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return refuse("invalid port");
      auto port = kv_log::parse_decimal(authority.substr(1));
      if (!port || *port > 65535) return refuse("invalid port");
      p.port = static_cast<std::uint16_t>(*port);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    auto port = kv_log::parse_decimal(authority.substr(c + 1));
    // The range is checked before narrowing to 16 bits, where 70000 would otherwise turn into
    // 4464.
    if (!port || *port > 65535) return refuse("invalid port");
    p.port = static_cast<std::uint16_t>(*port);
  }
  if (host.empty()) return refuse("missing host");
  p.host = std::string(host);
  path = path.substr(0, path.find('?'));
  if (!path.empty()) {
    auto db = kv_log::parse_decimal(path);
    if (!db) return refuse("invalid database number");
    p.database = *db;
  }
  return p;
}

// The generic protocol lets one member hold either a TCP or a Unix socket.
struct Connection::Socket {
  explicit Socket(const Strand& s) : socket(s) {}
  asio::generic::stream_protocol::socket socket;
};

// One unanswered command. The timer is both the deadline and the wake-up: whoever settles the
// command stores the result first and then cancels the timer. The byte count is what the command
// added to pending_bytes_.
struct Connection::Waiter {
  explicit Waiter(const Strand& s) : timer(s) {}
  std::optional<Fallible<Reply>> result;
  asio::steady_timer timer;
  std::uint64_t bytes = 0;
};

// Computes limit + limit * bytes / 2 MiB and saturates at the largest duration instead of
// wrapping. With 500 ms and 4 MiB pending that is 500 + 1000 = 1500 ms. Multiplying before
// dividing lets part of a step count; a negative limit counts as zero.
std::chrono::milliseconds scaled_reply_limit(std::chrono::milliseconds limit, std::uint64_t bytes) {
  // The limit again for every 2 MiB: a server that syncs every write takes
  // about 86 ms per MiB at worst here when idle (59 ms for 1 MiB, 688 ms for
  // 8 MiB, 1.7 s for 32 MiB), which a fixed 500 ms does not cover; the
  // 250 ms per MiB this gives leaves room for a busy disk.
  constexpr std::uint64_t kStep = 2097152;
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 0));
  std::uint64_t extra = 0;
  if (__builtin_mul_overflow(base, bytes, &extra)) return std::chrono::milliseconds::max();
  std::uint64_t total = 0;
  if (__builtin_add_overflow(base, extra / kStep, &total) ||
      total > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))
    return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

Connection::Connection(Strand strand, std::chrono::milliseconds reply_limit)
    : strand_(strand),
      socket_(std::make_unique<Socket>(strand_)),
      reply_limit_(reply_limit),
      reader_(redisReaderCreate()) {}

// Both loops hold a shared pointer to the connection, so the reader is not freed while one of them
// is suspended.
Connection::~Connection() {
  if (reader_) redisReaderFree(reader_);
}

// Does nothing once broken, which keeps the text of the earlier failure.
void Connection::close() {
  if (!broken_) fail_all("connection closed");
}

// The single way a connection ends. The flag is set before the socket closes, so the loops, woken
// by the closed socket, see it and do not report a second failure. The text is kept for later
// commands. In a Failure, true marks a fault of the connection and false an error reply from the
// server.
void Connection::fail_all(const std::string& text) {
  broken_ = true;
  broken_text_ = text;
  asio::error_code ignored;
  socket_->socket.close(ignored);
  while (!waiting_.empty()) {
    auto w = waiting_.front();
    waiting_.pop_front();
    // Cancelling the timer only schedules the waiting command, which then finds this result.
    if (!w->result) w->result = std::unexpected(Failure{text, true});
    w->timer.cancel();
  }
  pending_bytes_ = 0;
}

asio::awaitable<Fallible<std::shared_ptr<Connection>>> Connection::open(
    Strand strand, const RedisParams& params, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds reply_limit) {
  using namespace asio::experimental::awaitable_operators;
  using R = Fallible<std::shared_ptr<Connection>>;
  auto conn = std::shared_ptr<Connection>(new Connection(strand, reply_limit));
  if (!conn->reader_) co_return R(std::unexpected(Failure{"reply reader allocation", true}));
  auto setup = [](std::shared_ptr<Connection> c, RedisParams p) -> asio::awaitable<Fallible<void>> {
    asio::error_code ec;
    if (!p.socket_path.empty()) {
      asio::local::stream_protocol::endpoint ep(p.socket_path);
      co_await c->socket_->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      asio::ip::tcp::resolver resolver(c->strand_);
      auto results = co_await resolver.async_resolve(p.host, std::to_string(p.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(Failure{ec.message(), true});
      // Preset so that an empty list of addresses counts as a failure; each attempt overwrites it.
      ec = asio::error::host_not_found;
      for (const auto& r : results) {
        asio::error_code ignored;
        // Each attempt starts from a closed socket, since the next address may be of another
        // family and async_connect reopens it to match.
        c->socket_->socket.close(ignored);
        co_await c->socket_->socket.async_connect(r.endpoint(),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;
      }
    }
    if (ec) co_return std::unexpected(Failure{ec.message(), true});
    if (!p.socket_path.empty()) {
      // nothing to tune on a local socket
    } else {
      // Turns off Nagle's algorithm, which could hold back a small command until earlier data is
      // acknowledged.
      c->socket_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    // Must start before AUTH and SELECT, because their replies arrive through this loop; without
    // it both would wait until a time limit.
    asio::co_spawn(c->strand_, c->read_loop(c), asio::detached);
    // AUTH is sent only if a password was given, with the user in front when there is one.
    if (p.password) {
      std::vector<std::string> auth{"AUTH"};
      if (p.user) auth.push_back(*p.user);
      auth.push_back(*p.password);
      auto r = co_await c->command(std::move(auth));
      if (!r) co_return std::unexpected(r.error());
    }
    if (p.database) {
      auto command_1 = cmd("SELECT", std::to_string(*p.database));
      auto r = co_await c->command(std::move(command_1));
      if (!r) co_return std::unexpected(r.error());
    }
    co_return Fallible<void>{};
  };
  asio::steady_timer timer(strand, connect_limit);
  // Whichever side finishes first cancels the other. Setup reports errors as a value, so index 0
  // means only that it finished, and its result still has to be checked.
  auto r = co_await (setup(conn, params) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    // The read loop may already be running and holding the connection; closing the socket is what
    // ends it.
    conn->fail_all("connect timed out");
    co_return R(std::unexpected(Failure{"connect timed out", true}));
  }
  if (!std::get<0>(r)) {
    conn->fail_all(std::get<0>(r).error().text);
    co_return R(std::unexpected(std::get<0>(r).error()));
  }
  co_return conn;
}

// The loop is detached, so the self argument keeps the connection alive for as long as it runs.
asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  std::vector<char> buf(1 << 16);
  while (!broken_) {
    auto res = co_await socket_->socket.async_read_some(
        asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    const asio::error_code ec = std::get<0>(res);
    const std::size_t n = std::get<1>(res);
    if (ec) {
      // After fail_all has closed the socket this read ends with an error too, which must not
      // replace the first text.
      if (!broken_) fail_all(ec == asio::error::eof ? "connection closed by server" : ec.message());
      co_return;
    }
    if (redisReaderFeed(reader_, buf.data(), n) != REDIS_OK) {
      fail_all("reply reader failed");
      co_return;
    }
    // One read can carry several replies or a part of one. The reader keeps the incomplete rest,
    // and a null reply means that more bytes are needed.
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
        fail_all(fmt::format("protocol error: {}", reader_->errstr));
        co_return;
      }
      if (!raw) break;
      auto* reply = static_cast<redisReply*>(raw);
      Reply value = convert(reply);
      freeReplyObject(reply);
      // With no command waiting, later replies could no longer be paired with their commands.
      if (waiting_.empty()) {
        fail_all("reply without a command");
        co_return;
      }
      // Redis answers in the order of the commands, so the front waiter owns this reply.
      auto w = waiting_.front();
      waiting_.pop_front();
      pending_bytes_ -= w->bytes;
      // An error reply fails only its own command, and the connection stays usable.
      if (value.type == Reply::Error) {
        w->result = std::unexpected(Failure{value.str, false});
      } else {
        w->result = std::move(value);
      }
      w->timer.cancel();
    }
  }
  (void)self;
}

// At most one of these runs at a time, guarded by writing_. Swapping the buffer out keeps the
// bytes in flight unchanged, while commands that arrive during the write gather in out_ and leave
// together in the next round.
asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  std::string sending;
  while (!out_.empty() && !broken_) {
    sending.clear();
    sending.swap(out_);
    auto res = co_await asio::async_write(socket_->socket, asio::buffer(sending),
                                          asio::experimental::as_tuple(asio::use_awaitable));
    const asio::error_code ec = std::get<0>(res);
    if (ec) {
      if (!broken_) fail_all(ec.message());
      break;
    }
  }
  // Nothing suspends between the last look at out_ and this line, so a new command is either
  // picked up by this loop or starts another.
  writing_ = false;
  (void)self;
}

// Several commands may be outstanding at once. There is no suspension from appending the bytes to
// queuing the waiter, which keeps the queue in the order of the bytes sent.
asio::awaitable<Fallible<Reply>> Connection::command(std::vector<std::string> args) {
  if (broken_) co_return std::unexpected(Failure{broken_text_, true});
  auto self = shared_from_this();
  auto w = std::make_shared<Waiter>(strand_);
  const std::size_t before = out_.size();
  append_command(out_, args);
  // The encoded size, headers included, which read_loop subtracts again when the reply arrives.
  w->bytes = out_.size() - before;
  pending_bytes_ += w->bytes;
  waiting_.push_back(w);
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(strand_, write_loop(self), asio::detached);
  }
  // Its reply follows those of the commands ahead of it: the limit grows
  // with every byte still unanswered, its own included.
  w->timer.expires_after(scaled_reply_limit(reply_limit_, pending_bytes_));
  // The wait's own error code is ignored: what counts is whether a result was stored, so a reply
  // that lands just as the timer fires is still returned.
  co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (!w->result) {
    // Timed out or cancelled: the reply stream can no longer be matched.
    fail_all("reply timed out");
    // The other commands still waiting have failed with the same text by now, as the whole
    // connection was given up.
    co_return std::unexpected(Failure{"reply timed out", true});
  }
  co_return std::move(*w->result);
}

}  // namespace qel::meta::store::redis_log
