/*
 * Implements the log's key-value calls as Redis commands under one key prefix. connect() parses
 * the URL and probes the server; later calls build their arguments and go through query(), which
 * takes the shared connection from connection() and hands failures to reset(). scan() takes the
 * connection itself because it sends several commands on it. open_writer() raises the stored term,
 * and append() and switch_checkpoint() write only while that term is still the caller's, so a
 * later opener shuts out earlier ones. Chunks and parts are written without that check.
 */
#include "src/meta/store/redis_log/redis_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "lib/text/json.h"
#include "lib/text/utf8.h"
#include "src/meta/store/journal/errors.h"

namespace qel::meta::store::redis_log {

namespace code = qel_error::code;
using journal::invalid_log;
using kv_log::Head;
using kv_log::Opened;
using kv_log::Outcome;
using kv_log::PartOwner;
using qel_error::Error;
using qel_error::Result;
using qel_error::Status;

namespace {

// KEYS are layout, term and tip; ARGV[1] is the layout to store if none exists. Redis runs a
// script as one unit, so two openers cannot both create the layout. The reply carries the stored
// layout, which may differ from the one offered, and a term one higher than the last: 1 on a new
// prefix, 2 for the next opener.
constexpr std::string_view kLayoutScript = R"(
local layout = redis.call('GET', KEYS[1])
if not layout then
  if redis.call('EXISTS', KEYS[2]) == 1 or redis.call('EXISTS', KEYS[3]) == 1 then
    return redis.error_reply('QEL Meta log prefix has a term or tip but no layout key')
  end
  redis.call('SET', KEYS[1], ARGV[1])
  layout = ARGV[1]
end
local term = redis.call('INCR', KEYS[2])
return {layout, term}
)";

// KEYS are term, tip, then one key per frame; ARGV is the caller's term, the expected tip, the new
// tip, then the frames. KEYS[3] therefore pairs with ARGV[4], hence the i + 1. Both checks come
// before the first SET, so a refused append writes nothing. Terms are compared as text, and an
// empty ARGV[2] demands that no tip exists.
constexpr std::string_view kAppendScript = R"(
local term = redis.call('GET', KEYS[1])
if term ~= ARGV[1] then
  if not term then return {'fenced', '0'} end
  return {'fenced', term}
end
local tip = redis.call('GET', KEYS[2])
if ARGV[2] == '' then
  if tip then return {'changed'} end
elseif (not tip) or tip ~= ARGV[2] then
  return {'changed'}
end
for i = 3, #KEYS do
  redis.call('SET', KEYS[i], ARGV[i + 1])
end
redis.call('SET', KEYS[2], ARGV[3])
return {'done'}
)";

// Follows the append script's checks, but compares and replaces the checkpoint pointer in KEYS[2];
// the tip plays no part, so appends under the same term do not make a switch fail.
constexpr std::string_view kSwitchScript = R"(
local term = redis.call('GET', KEYS[1])
if term ~= ARGV[1] then
  if not term then return {'fenced', '0'} end
  return {'fenced', term}
end
local pointer = redis.call('GET', KEYS[2])
if ARGV[2] == '' then
  if pointer then return {'changed'} end
elseif (not pointer) or pointer ~= ARGV[2] then
  return {'changed'}
end
redis.call('SET', KEYS[2], ARGV[3])
return {'done'}
)";

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The compared value of a script, the empty text when none is expected.
std::string text_or_empty(const std::optional<Bytes>& b) { return b ? text_of(*b) : std::string(); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Error replies and transport failures both come out as IO_UNAVAILABLE through this helper, so a
// caller can tell them apart only by the text.
Error redis_error(std::string_view text) {
  return Error::coded(code::IO_UNAVAILABLE, fmt::format("redis Meta log: {}", text));
}

// nil: absent; bulk or simple string: its bytes; anything else refused.
Result<std::optional<Bytes>> value_of(const Reply& r) {
  if (r.type == Reply::Nil) return std::optional<Bytes>{};
  if (r.type == Reply::String || r.type == Reply::Status)
    return std::optional<Bytes>(bytes_of(r.str));
  return std::unexpected(invalid_log("redis Meta log value has an unexpected type"));
}

// Reads the reply of the append and switch scripts. Both answer with an array whose first element
// is the verdict; {'fenced', '7'} becomes Fenced with 7, the term found on the server. A reply
// outside the three known words is an error and is never taken for a refusal, since the caller
// could not know whether the write happened.
Result<Outcome> swap(const Reply& r) {
  auto unknown = [] {
    return std::unexpected(invalid_log("redis Meta log script returned an unknown reply"));
  };
  if (r.type != Reply::Array || r.elements.empty()) return unknown();
  const Reply& word = r.elements[0];
  if (word.type != Reply::String && word.type != Reply::Status) return unknown();
  if (word.str == "done") return Outcome{Outcome::Done, 0};
  if (word.str == "changed") return Outcome{Outcome::Changed, 0};
  if (word.str != "fenced") return unknown();
  std::uint64_t found = 0;
  if (r.elements.size() > 1) {
    const Reply& t = r.elements[1];
    std::optional<std::string> text;
    if (t.type == Reply::Integer) {
      text = std::to_string(t.integer);
    } else if (t.type == Reply::String && qel::text::valid_utf8(t.str)) {
      text = t.str;
    } else if (t.type == Reply::Status) {
      text = t.str;
    }
    // A term that is missing or cannot be parsed is reported as 0; the outcome stays Fenced,
    // because the script has already refused the write.
    if (text) found = kv_log::parse_decimal(*text).value_or(0);
  }
  return Outcome{Outcome::Fenced, found};
}

struct Required {
  std::string_view name;
  std::string_view value;
};
// Together these make an acknowledged write durable: the append-only file is on, it is synced
// before the reply, syncing goes on during a rewrite, and a full server refuses writes where
// another policy could evict log keys.
constexpr Required kRequired[] = {{"appendonly", "yes"},
                                  {"appendfsync", "always"},
                                  {"no-appendfsync-on-rewrite", "no"},
                                  {"maxmemory-policy", "noeviction"}};

// Compares sizes first because this form of std::equal reads as many characters from `b` as `a`
// has. Only A to Z are folded, so the result does not depend on the locale.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RedisService>>> RedisService::connect(
    Strand strand, std::string url, std::string prefix, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds reply_limit, std::uint64_t chunk_bytes) {
  using R = Result<std::shared_ptr<RedisService>>;
  std::string error;
  auto params = parse_redis_url(url, &error);
  if (!params) {
    co_return R(qel_error::fail(code::CONFIG_INVALID,
                                fmt::format("meta_redis_url is not a valid Redis URL: {}", error)));
  }
  // The constructor is private, so std::make_shared could not reach it.
  auto service = std::shared_ptr<RedisService>(
      new RedisService(strand, std::move(*params), std::move(prefix), connect_limit, reply_limit));
  service->chunk_bytes_ = chunk_bytes;
  // The probe sends the first commands and so opens the first connection; if it fails, the service
  // is dropped and the caller gets only the error.
  if (auto p = co_await service->probe(); !p) co_return R(std::unexpected(p.error()));
  co_return service;
}

std::string RedisService::key(std::string_view name) const { return kv_log::key(prefix_, name); }

std::string RedisService::pattern(std::string_view suffix) const {
  std::string out;
  for (char c : prefix_) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('/');
  out.append(suffix);
  return out;
}

// Refuses a server that could lose or expire log data, using read commands only. A server that
// does not permit CONFIG GET is refused too, since its settings cannot be verified.
Call<void> RedisService::probe() {
  for (std::size_t i = 0; i < std::size(kRequired); ++i) {
    const Required req = kRequired[i];
    auto command_1 = cmd("CONFIG", "GET", std::string(req.name));
    auto r = co_await query(std::move(command_1));
    if (!r) {
      co_return qel_error::fail(
          code::CONFIG_INVALID,
          fmt::format("redis Meta log requires CONFIG GET to verify {}={}: {}", req.name, req.value,
                      r.error().message()));
    }
    std::string found;
    // CONFIG GET answers with name and value in turn, so the value is element 1. For a parameter
    // the server does not know the array is empty, `found` stays empty and the comparison below
    // refuses the server.
    if (r->type == Reply::Array && r->elements.size() >= 2) found = r->elements[1].str;
    if (!equal_ascii_nocase(found, req.value)) {
      std::string quoted;
      qel::text::append_json_string(quoted, found);
      co_return qel_error::fail(
          code::CONFIG_INVALID,
          fmt::format("redis Meta log requires {}={}, found {}", req.name, req.value, quoted));
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string_view name = i == 0 ? "layout" : i == 1 ? "term" : "tip";
    auto command_2 = cmd("PTTL", key(name));
    auto r = co_await query(std::move(command_2));
    if (!r) co_return std::unexpected(r.error());
    if (r->type != Reply::Integer)
      co_return std::unexpected(redis_error("PTTL reply is not an integer"));
    // PTTL gives -1 for a key without expiry and -2 for an absent key, so a new prefix passes;
    // zero or more means that an expiry is set.
    if (r->integer >= 0) {
      co_return qel_error::fail(
          code::CONFIG_INVALID,
          fmt::format("redis Meta log key {} has a TTL; Meta keys must never expire", key(name)));
    }
  }
  co_return Status{};
}

// Returns the shared connection, opening it if the slot is empty. The lock is taken before the
// slot is looked at and spans the open, so callers that arrive meanwhile wait and then find the
// slot filled instead of opening sockets of their own. A failed open leaves the slot empty, and
// the next call tries again.
Call<std::shared_ptr<Connection>> RedisService::connection() {
  if (!co_await slot_mu_.lock())
    co_return std::unexpected(redis_error("connection wait cancelled"));
  kv_log::Held held(&slot_mu_);
  if (slot_) co_return slot_;
  auto c = co_await Connection::open(strand_, params_, connect_limit_, reply_limit_);
  if (!c) co_return std::unexpected(redis_error(c.error().text));
  slot_ = *c;
  co_return slot_;
}

// Turns a command failure into the service's error. Only a transport failure empties the slot, so
// that the next call reconnects; after an error reply the connection is still in step and stays in
// use.
Error RedisService::reset(const Failure& failure) {
  if (failure.transport && slot_) {
    slot_->close();
    slot_.reset();
  }
  return redis_error(failure.text);
}

// Sends one command and does not retry it. After a transport failure the server may or may not
// have run the command, so a caller that wrote something must not read the error as proof that
// nothing changed.
Call<Reply> RedisService::query(std::vector<std::string> args) {
  auto c = co_await connection();
  if (!c) co_return std::unexpected(c.error());
  auto r = co_await (*c)->command(std::move(args));
  if (!r) co_return std::unexpected(reset(r.error()));
  co_return std::move(*r);
}

Call<std::optional<Bytes>> RedisService::get(std::string k) {
  auto command_3 = cmd("GET", std::move(k));
  auto r = co_await query(std::move(command_3));
  if (!r) co_return std::unexpected(r.error());
  co_return value_of(*r);
}

// Collects the keys matching a pattern, page by page. Redis may return a key more than once and
// may miss or include keys that change during the scan, so callers that need distinct names remove
// duplicates themselves.
Call<std::vector<std::string>> RedisService::scan(std::string pat) {
  auto c = co_await connection();
  if (!c) co_return std::unexpected(c.error());
  std::vector<std::string> keys;
  std::string cursor = "0";
  // The cursor 0 both starts a scan and marks its end, so the test has to follow the first
  // command. A page may be empty while the cursor is still nonzero; only the cursor ends the loop.
  do {
    auto command_4 = cmd("SCAN", cursor, "MATCH", pat, "COUNT", "512");
    auto r = co_await (*c)->command(std::move(command_4));
    if (!r) co_return std::unexpected(reset(r.error()));
    if (r->type != Reply::Array || r->elements.size() != 2 ||
        r->elements[0].type != Reply::String || r->elements[1].type != Reply::Array ||
        !kv_log::parse_decimal(r->elements[0].str)) {
      // Marked as not a transport failure: the reply was read whole and matched to its command, so
      // the connection is kept.
      co_return std::unexpected(reset(Failure{"SCAN reply has an unexpected form", false}));
    }
    for (auto& k : r->elements[1].elements) {
      if (k.type != Reply::String || !qel::text::valid_utf8(k.str)) {
        co_return std::unexpected(reset(Failure{"SCAN key is not UTF-8 text", false}));
      }
      keys.push_back(std::move(k.str));
    }
    cursor = r->elements[0].str;
  } while (cursor != "0");
  co_return keys;
}

// Deletes in batches of 512, so 1000 keys take two commands of 512 and 488, and an empty list
// sends nothing. The batches are separate commands: if one fails, the earlier ones stay deleted.
// The number of keys removed is not compared, so a key that is already gone is no error.
Call<void> RedisService::unlink(std::vector<std::string> keys) {
  for (std::size_t i = 0; i < keys.size(); i += 512) {
    std::vector<std::string> cmd{"UNLINK"};
    for (std::size_t j = i; j < std::min(keys.size(), i + 512); ++j) cmd.push_back(keys[j]);
    auto r = co_await query(std::move(cmd));
    if (!r) co_return std::unexpected(r.error());
    if (r->type != Reply::Integer)
      co_return std::unexpected(redis_error("UNLINK reply is not an integer"));
  }
  co_return Status{};
}

// Claims the log for a new writer and returns the stored layout with the new term. The layout
// returned may be one written by an earlier opener, so the caller has to compare it with its own.
Call<Opened> RedisService::open_writer(Bytes layout) {
  auto command_5 = cmd("EXISTS", key("layout"));
  auto exists = co_await query(std::move(command_5));
  if (!exists) co_return std::unexpected(exists.error());
  if (exists->type != Reply::Integer)
    co_return std::unexpected(redis_error("EXISTS reply is not an integer"));
  // Without a layout, any key left under the prefix stops the opening, so that old data is not
  // adopted or overwritten. With a layout the scan, which walks the server's whole key space, is
  // skipped.
  if (exists->integer == 0) {
    auto everything = pattern("*");
    auto keys = co_await scan(std::move(everything));
    if (!keys) co_return std::unexpected(keys.error());
    if (!keys->empty()) {
      co_return std::unexpected(
          invalid_log("redis Meta log prefix is not empty but has no layout key; data retained"));
    }
  }
  // Keys can appear between the scan and this command, so the script tests term and tip again in
  // the same step that writes the layout.
  auto command_6 = cmd("EVAL", std::string(kLayoutScript), "3", key("layout"), key("term"),
                       key("tip"), text_of(layout));
  auto r = co_await query(std::move(command_6));
  if (!r) co_return std::unexpected(r.error());
  if (r->type != Reply::Array || r->elements.size() != 2 || r->elements[0].type != Reply::String ||
      r->elements[1].type != Reply::Integer || r->elements[1].integer < 0) {
    co_return std::unexpected(redis_error("layout script reply has an unexpected form"));
  }
  co_return Opened{bytes_of(r->elements[0].str),
                   static_cast<std::uint64_t>(r->elements[1].integer)};
}

Call<std::uint64_t> RedisService::term() {
  auto command_7 = cmd("GET", key("term"));
  auto r = co_await query(std::move(command_7));
  if (!r) co_return std::unexpected(r.error());
  // An absent term reads as 0, the number the scripts also report when they find no term; real
  // terms start at 1 because INCR counts up from nothing.
  if (r->type == Reply::Nil) co_return std::uint64_t{0};
  auto t = r->type == Reply::String ? kv_log::parse_decimal(r->str) : std::nullopt;
  if (!t) co_return std::unexpected(redis_error("term value is not an unsigned integer"));
  co_return *t;
}

Call<Head> RedisService::head() {
  // One MGET reads all three keys at the same moment, so an append or switch cannot fall between
  // them and leave a term, tip and pointer that never stood together.
  auto command_8 = cmd("MGET", key("term"), key("tip"), key("checkpoint"));
  auto r = co_await query(std::move(command_8));
  if (!r) co_return std::unexpected(r.error());
  if (r->type != Reply::Array) co_return std::unexpected(redis_error("MGET reply is not an array"));
  std::array<std::optional<Bytes>, 3> values;
  for (std::size_t i = 0; i < 3 && i < r->elements.size(); ++i) {
    auto v = value_of(r->elements[i]);
    if (!v) co_return std::unexpected(v.error());
    values[i] = std::move(*v);
  }
  Head head;
  if (values[0]) {
    const std::string text = text_of(*values[0]);
    auto t = qel::text::valid_utf8(text) ? kv_log::parse_decimal(text) : std::nullopt;
    if (!t) co_return std::unexpected(invalid_log("redis Meta log term is not a number"));
    head.term = *t;
  }
  head.tip = std::move(values[1]);
  head.pointer = std::move(values[2]);
  co_return head;
}

// Sends the frames and the new tip as one script call. With first = 10 and two frames the key
// count is 4: term, tip, frame 10 and frame 11, followed by the term, expected tip, new tip and
// both frames as arguments. The order must match the numbering used in kAppendScript.
Call<Outcome> RedisService::append(std::uint64_t term, std::optional<Bytes> expected, Bytes tip,
                                   std::uint64_t first, std::vector<Bytes> frames) {
  std::vector<std::string> cmd{"EVAL", std::string(kAppendScript),
                               std::to_string(frames.size() + 2), key("term"), key("tip")};
  // Eight entries are fixed (command, script, key count, two keys, three arguments) and each frame
  // adds a key and a value.
  cmd.reserve(frames.size() * 2 + 8);
  for (std::size_t i = 0; i < frames.size(); ++i) cmd.push_back(key(kv_log::frame_name(first + i)));
  cmd.push_back(std::to_string(term));
  // No expected tip is sent as empty text, which the script reads as "must be absent"; an expected
  // tip must therefore not be empty itself.
  cmd.push_back(text_or_empty(expected));
  cmd.push_back(text_of(tip));
  for (auto& f : frames) {
    cmd.push_back(text_of(f));
    // Swapping with an empty value frees the frame's buffer at once, so a large batch is not held
    // twice while the command is built and sent.
    Bytes().swap(f);
  }
  auto r = co_await query(std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  co_return swap(*r);
}

// Returns one entry per sequence number from `first` to `last`, in order, with an empty entry
// where a frame is missing. Pages are separate commands, so frames deleted meanwhile can be
// present in one page and gone in the next.
Call<std::vector<std::optional<Bytes>>> RedisService::frames(std::uint64_t first,
                                                             std::uint64_t last) {
  std::vector<std::optional<Bytes>> out;
  if (first > last) co_return out;
  std::uint64_t next = first;
  while (next <= last) {
    // A page covers at most 512 frames: 1 to 1000 is read as 1 to 512 and 513 to 1000.
    const std::uint64_t end = std::min(last, next + 511);
    std::vector<std::string> cmd{"MGET"};
    for (std::uint64_t s = next; s <= end; ++s) cmd.push_back(key(kv_log::frame_name(s)));
    auto r = co_await query(std::move(cmd));
    if (!r) co_return std::unexpected(r.error());
    if (r->type != Reply::Array)
      co_return std::unexpected(redis_error("MGET reply is not an array"));
    for (const auto& e : r->elements) {
      auto v = value_of(e);
      if (!v) co_return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    if (end == last) break;
    next = end + 1;
  }
  co_return out;
}

// A plain SET that overwrites whatever the name holds and checks no term, so even a fenced writer
// can still store chunks; the term is checked when the pointer is switched.
Call<void> RedisService::put_chunk(std::string id, std::uint32_t index, Bytes bytes) {
  auto command_9 = cmd("SET", key(kv_log::chunk_name(id, index)), text_of(bytes));
  auto r = co_await query(std::move(command_9));
  if (!r) co_return std::unexpected(r.error());
  co_return Status{};
}

Call<std::optional<Bytes>> RedisService::chunk(std::string id, std::uint32_t index) {
  auto k = key(kv_log::chunk_name(id, index));
  co_return co_await get(std::move(k));
}

// Replaces the checkpoint pointer if the term is still the caller's and the pointer is the
// expected one; Done, Changed and Fenced mean the same as for append().
Call<Outcome> RedisService::switch_checkpoint(std::uint64_t term, std::optional<Bytes> expected,
                                              Bytes next) {
  auto command_10 = cmd("EVAL", std::string(kSwitchScript), "2", key("term"), key("checkpoint"),
                        std::to_string(term), text_or_empty(expected), text_of(next));
  auto r = co_await query(std::move(command_10));
  if (!r) co_return std::unexpected(r.error());
  co_return swap(*r);
}

Call<void> RedisService::put_part(std::uint64_t owner, std::uint64_t sequence, std::uint32_t index,
                                  Bytes bytes) {
  auto command = cmd("SET", key(kv_log::part_name(owner, sequence, index)), text_of(bytes));
  auto r = co_await query(std::move(command));
  if (!r) co_return std::unexpected(r.error());
  co_return Status{};
}

Call<std::optional<Bytes>> RedisService::part(std::uint64_t owner, std::uint64_t sequence,
                                              std::uint32_t index) {
  auto k = key(kv_log::part_name(owner, sequence, index));
  co_return co_await get(std::move(k));
}

// An owner has one key per part and a scan can repeat keys, so the list is sorted and then
// reduced; std::unique drops only neighbouring duplicates. Keys that do not parse as part names
// are skipped.
Call<std::vector<PartOwner>> RedisService::part_owners() {
  auto pat = pattern("part/*");
  auto keys = co_await scan(std::move(pat));
  if (!keys) co_return std::unexpected(keys.error());
  std::vector<PartOwner> out;
  for (const auto& k : *keys) {
    if (auto o = kv_log::part_owner_of(prefix_, k)) out.push_back(*o);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

Call<void> RedisService::delete_parts(std::uint64_t owner, std::uint64_t sequence) {
  // The slash after the owner's name keeps longer names out: one ending in 1 does not match one
  // ending in 12.
  auto pat = pattern(kv_log::part_owner_name(owner, sequence) + "/*");
  auto keys = co_await scan(std::move(pat));
  if (!keys) co_return std::unexpected(keys.error());
  co_return co_await unlink(std::move(*keys));
}

// Deletes the frames numbered up to and including `last`. A glob cannot express a range, so all
// frame keys are listed and the number is read from each name: with last = 20, frame 20 goes and
// frame 21 stays. A key whose tail is not a plain number is left alone.
Call<void> RedisService::delete_frames_through(std::uint64_t last) {
  auto pat = pattern("wal/*");
  auto keys = co_await scan(std::move(pat));
  if (!keys) co_return std::unexpected(keys.error());
  const std::string head = key("wal/");
  std::vector<std::string> doomed;
  for (auto& k : *keys) {
    if (!k.starts_with(head)) continue;
    auto s = kv_log::parse_decimal(std::string_view(k).substr(head.size()));
    if (s && *s <= last) doomed.push_back(std::move(k));
  }
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  co_return co_await unlink(std::move(doomed));
}

Call<std::vector<std::string>> RedisService::chunk_ids() {
  auto pat = pattern("chunk/*");
  auto keys = co_await scan(std::move(pat));
  if (!keys) co_return std::unexpected(keys.error());
  std::vector<std::string> out;
  for (const auto& k : *keys) {
    if (auto id = kv_log::chunk_id_of(prefix_, k)) out.push_back(std::move(*id));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

// Finds the chunks by scanning, so the caller need not know how many there are; an id without
// chunks succeeds without sending a delete.
Call<void> RedisService::delete_chunks(std::string id) {
  auto pat = pattern("chunk/" + id + "/*");
  auto keys = co_await scan(std::move(pat));
  if (!keys) co_return std::unexpected(keys.error());
  co_return co_await unlink(std::move(*keys));
}

}  // namespace qel::meta::store::redis_log
