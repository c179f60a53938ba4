/*
 * Checks Protobuf payloads against a message descriptor before the Protobuf library parses them,
 * so that an error can name the fields leading to the fault. Decoding walks the wire format first,
 * then has the library parse contiguous bytes, then drops unknown fields if the walk met any;
 * validation stops after the walk. A payload comes as one view or as slices, and the walk can read
 * slices in place while the library's parser is given a single buffer. The caller's rules set the
 * nesting limits and the wording of some errors. Encoding leaves the format to the library and
 * reports failures as text.
 */
#include "lib/protocol/codec/codec.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "lib/protocol/codec/cursor.h"
#include "lib/text/utf8.h"

namespace qel_protocol::codec {
namespace {

namespace pb = google::protobuf;

const char* wire_name(int w) {
  switch (w) {
    case kVarint:
      return "Varint";
    case kSixtyFourBit:
      return "SixtyFourBit";
    case kLengthDelimited:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    case kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// The wire type a field's element is written with when not packed.
int wire_of(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    // The remaining types, which are the integers, bool and enums, are written as varints.
    default:
      return kVarint;
  }
}

// Reads one payload and stores nothing of its values. The methods return false on the first fault,
// which then unwinds through all callers. The path and the error are not reset, so each payload
// needs a new Walker.
class Walker {
 public:
  explicit Walker(const Rules& rules) : rules_(rules) {}

  bool saw_unknown = false;

  // The cursor covers exactly this message, so running out between two fields is its normal end.
  // Depth is 0 for the outermost message and grows by one per nested message.
  bool message(const pb::Descriptor* d, Cursor* c, int depth) {
    while (c->remaining() > 0) {
      std::uint32_t number;
      int wire;
      if (!key(c, &number, &wire)) return false;
      // The cast cannot overflow: key() limits a key to 32 bits, three of which are the wire type,
      // so a number has at most 29 bits.
      const pb::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
      if (f == nullptr) {
        saw_unknown = true;
        // An unknown field must still be read to find where the next key starts, so a malformed
        // one fails the payload too.
        if (!skip(wire, number, c, depth)) return false;
        continue;
      }
      // Popped only after success. On failure the entries stay, so path_ names the chain of fields
      // down to the faulty one when describe() runs.
      path_.push_back(f);
      if (!field(f, wire, c, depth)) return false;
      path_.pop_back();
    }
    return true;
  }

  // Meant for use after message() has returned false. If field b of message B fails inside field a
  // of message A, the text after the prefix is "A.a: B.b: " and then the reason, or "B.b: A.a: "
  // when the rules ask for innermost first.
  std::string describe() const {
    std::string out = "failed to decode Protobuf message: ";
    auto add = [&out](const pb::FieldDescriptor* f) {
      out += f->containing_type()->name();
      out += '.';
      out += f->name();
      out += ": ";
    };
    if (rules_.innermost_first) {
      for (auto it = path_.rbegin(); it != path_.rend(); ++it) add(*it);
    } else {
      for (const pb::FieldDescriptor* f : path_) add(f);
    }
    out += error_;
    return out;
  }

 private:
  // Held by reference, so the rules must outlive the walker.
  const Rules& rules_;
  std::string error_;
  // The fields being read, outermost first; names are formed only on failure.
  std::vector<const pb::FieldDescriptor*> path_;

  // Returns false so that a check can record its reason and leave in one statement.
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  // Bytes that a field needs but its message (or the input) lacks.
  bool overrun(int depth) {
    // At depth 0 the input itself is too short. Deeper, the enclosing length was exceeded, which
    // gets its own wording if the rules ask for it.
    return fail(depth > 0 && rules_.name_delimited_overrun ? "delimited length exceeded"
                                                           : "buffer underflow");
  }

  // Each byte adds seven bits, lowest group first, and a set high bit means more follow. The bytes
  // 0xAC 0x02 give 44 + (2 << 7) = 300.
  bool varint(Cursor* c, std::uint64_t* out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      std::uint8_t b;
      if (!c->next(&b)) return fail("buffer underflow");
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (i == 9 && b > 1) return fail("invalid varint");
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        *out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  // The low three bits are the wire type and the rest is the field number: key 18 is wire type 2
  // of field 2.
  bool key(Cursor* c, std::uint32_t* number, int* wire) {
    std::uint64_t k;
    if (!varint(c, &k)) return false;
    if (k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", k));
    *wire = static_cast<int>(k & 7);
    *number = static_cast<std::uint32_t>(k >> 3);
    if (*wire > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", *wire));
    if (*number == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool length(Cursor* c, int depth, std::size_t* out) {
    std::uint64_t len;
    if (!varint(c, &len)) return false;
    // Compared as 64-bit values before the narrowing cast, so a huge length is refused instead of
    // being cut down to a small one.
    if (len > c->remaining()) return overrun(depth);
    *out = static_cast<std::size_t>(len);
    return true;
  }

  bool fixed(int wire, Cursor* c, int depth) {
    // Callers pass one of the two fixed-width types, so anything other than the 64-bit one means
    // four bytes.
    std::size_t n = wire == kSixtyFourBit ? 8 : 4;
    if (c->remaining() < n) return overrun(depth);
    c->advance(n);
    return true;
  }

  // Passes over one value whose key has already been read. The number matters for groups alone,
  // whose end key must repeat it.
  bool skip(int wire, std::uint32_t number, Cursor* c, int depth) {
    switch (wire) {
      case kVarint: {
        std::uint64_t v;
        return varint(c, &v);
      }
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return fixed(wire, c, depth);
      case kLengthDelimited: {
        std::size_t n = 0;
        if (!length(c, depth, &n)) return false;
        c->advance(n);
        return true;
      }
      case kStartGroup: {
        // Also bounds the recursion below. With a limit of 100 and a start at depth 0, a hundred
        // nested groups pass and the next one fails.
        if (depth + 1 > rules_.group_depth) return fail("recursion limit reached");
        while (true) {
          // A group has no length and ends with its end key, so running out of bytes here is an
          // error, unlike in message().
          if (c->remaining() == 0) return overrun(depth);
          std::uint32_t n;
          int w;
          if (!key(c, &n, &w)) return false;
          if (w == kEndGroup) {
            if (n != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(w, n, c, depth + 1)) return false;
        }
      }
      default:
        // An end key that arrives where a value should start closes no open group.
        return fail("unexpected end group tag");
    }
  }

  // Checks that the run holds whole elements: six bytes of 32-bit values pass the first four and
  // fail on the last two. Fixed elements are read at depth + 1, so an overrun counts as inside a
  // delimited field even in the outermost message.
  bool packed(int want, Cursor* c, int depth) {
    std::size_t n = 0;
    if (!length(c, depth, &n)) return false;
    Cursor run = c->prefix(n);
    c->advance(n);
    while (run.remaining() > 0) {
      if (want == kVarint) {
        std::uint64_t v;
        if (!varint(&run, &v)) return false;
      } else if (!fixed(want, &run, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  bool field(const pb::FieldDescriptor* f, int wire, Cursor* c, int depth) {
    int want = wire_of(f);
    if (wire != want) {
      // A repeated scalar may arrive packed in one length-delimited field.
      if (f->is_repeated() && f->is_packable() && wire == kLengthDelimited) {
        // Whether the field is declared packed plays no part: a packable repeated field is
        // accepted both packed and as single elements.
        return packed(want, c, depth);
      }
      return fail(
          fmt::format("invalid wire type: {} (expected {})", wire_name(wire), wire_name(want)));
    }
    switch (want) {
      case kVarint: {
        std::uint64_t v;
        return varint(c, &v);
      }
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return fixed(want, c, depth);
      case kStartGroup:
        // The group's contents are checked for form up to the matching end key, but not against
        // the fields its type declares.
        return skip(wire, static_cast<std::uint32_t>(f->number()), c, depth);
      default:
        break;
    }
    std::size_t n = 0;
    if (!length(c, depth, &n)) return false;
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      std::span<const std::uint8_t> view;
      // Owns the bytes when they cannot be viewed as one piece. It is declared outside the branch
      // because text may point into it until the UTF-8 check is done.
      std::string joined;
      std::string_view text;
      if (c->view(n, &view)) {
        text = {reinterpret_cast<const char*>(view.data()), view.size()};
        c->advance(n);
      } else {
        c->copy(n, &joined);
        text = joined;
      }
      // Applies to string fields alone; a bytes field falls through to the end, where its length
      // has been checked and its content is free.
      if (!qel::text::valid_utf8(text)) {
        return fail("invalid string value: data is not UTF-8 encoded");
      }
      return true;
    }
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (depth + 1 > rules_.message_depth) return fail("recursion limit reached");
      // The nested message gets a cursor that ends with its own length, so it cannot read into the
      // fields after it. The outer cursor moves past it before the recursion.
      Cursor body = c->prefix(n);
      c->advance(n);
      return message(f->message_type(), &body, depth + 1);
    }
    c->advance(n);
    return true;
  }
};

// Returns whether the payload holds field numbers the message does not declare.
std::expected<bool, std::string> walk(std::span<const Slice> parts, const pb::Descriptor* d,
                                      const Rules& rules) {
  Walker w(rules);
  Cursor c(parts);
  if (!w.message(d, &c, 0)) return std::unexpected(w.describe());
  return w.saw_unknown;
}

// Copies nothing, so the payload must stay alive as long as the slice is in use.
Slice view_of(std::string_view payload) {
  return Slice{nullptr, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}};
}

// Both parts and payload must describe the same bytes: the walk reads the first and the library
// parses the second.
std::expected<void, std::string> parse(std::span<const Slice> parts, std::string_view payload,
                                       pb::Message* out, const Rules& rules) {
  // ParseFromArray takes its size as an int, so larger payloads are refused before any work is
  // done.
  if (payload.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(std::string("failed to decode Protobuf message: message too large"));
  }
  // Runs before out is cleared, so a payload the walk refuses leaves the caller's message as it
  // was. A failure after that point does not.
  auto checked = walk(parts, out->GetDescriptor(), rules);
  if (!checked) return std::unexpected(std::move(checked).error());
  out->Clear();
  bool parsed = false;
  try {
    parsed = out->ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("failed to decode Protobuf message: out of memory"));
  }
  if (!parsed) {
    // The walk accepts only what the parser accepts; this is a safety net.
    return std::unexpected(fmt::format("failed to decode Protobuf message: {}: invalid message",
                                       out->GetDescriptor()->name()));
  }
  // Numbers the message does not declare decode as if absent: they are not
  // kept, so they are never written out again.
  if (*checked) out->DiscardUnknownFields();
  return {};
}

}  // namespace

std::expected<void, std::string> decode(std::string_view payload, pb::Message* out,
                                        const Rules& rules) {
  Slice whole = view_of(payload);
  return parse({&whole, 1}, payload, out, rules);
}

std::expected<void, std::string> decode(const WireMessage& payload, pb::Message* out,
                                        const Rules& rules) {
  // A single slice is already contiguous and is parsed where it lies. Any other number is joined
  // into one string first, which must live until parsing ends.
  if (payload.slices.size() == 1) {
    const Slice& s = payload.slices.front();
    return parse(payload.slices, {reinterpret_cast<const char*>(s.bytes.data()), s.size()}, out,
                 rules);
  }
  std::string joined;
  try {
    joined = payload.to_string();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("failed to decode Protobuf message: out of memory"));
  }
  return decode(std::string_view(joined), out, rules);
}

// The prototype supplies its descriptor and nothing else; its field values are not read or
// changed.
std::expected<void, std::string> validate(std::string_view payload, const pb::Message& prototype,
                                          const Rules& rules) {
  Slice whole = view_of(payload);
  auto checked = walk({&whole, 1}, prototype.GetDescriptor(), rules);
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

std::expected<void, std::string> validate(const WireMessage& payload, const pb::Message& prototype,
                                          const Rules& rules) {
  // The slices are walked without joining the whole payload, so validation needs no second buffer
  // of its size.
  auto checked = walk(payload.slices, prototype.GetDescriptor(), rules);
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

std::expected<std::string, std::string> encode(const pb::Message& message) {
  std::string out;
  try {
    if (!message.SerializeToString(&out))
      return std::unexpected(std::string("serialization failed"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  return out;
}

std::expected<void, std::string> encode_append(const pb::Message& message, std::string* out) {
  // This call also stores the sizes of nested messages that the serialization below relies on, so
  // the message must not change in between.
  std::size_t need = message.ByteSizeLong();
  std::size_t room = out->max_size() - out->size();
  auto refuse = [need](std::size_t remaining) {
    return std::unexpected(fmt::format(
        "failed to encode Protobuf message; insufficient buffer capacity (required: {}, "
        "remaining: {})",
        need, remaining));
  };
  if (need > room) return refuse(room);
  std::size_t before = out->size();
  try {
    // If growing fails, the string keeps its old length and content, so the caller can go on using
    // it.
    out->resize(before + need);
  } catch (const std::bad_alloc&) {
    // Reports the spare room in the current buffer: a capacity of 64 with 10 bytes used gives 54.
    return refuse(out->capacity() - before);
  }
  // Writes the encoding into the new tail, leaving the bytes that were there before in place.
  message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out->data() + before));
  return {};
}

}  // namespace qel_protocol::codec
