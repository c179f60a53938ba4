/*
 * Decodes, validates and encodes protobuf messages, checking a payload against the message's
 * descriptor before the library parses it. The walk moves a pointer over keys and values and
 * recurses into nested messages without building a value; it records the fields it is inside and
 * whether it met undeclared numbers. Decoding uses the first to word a failure and the second to
 * decide whether unknown fields must be dropped after parsing. Validation stops after the walk,
 * and encoding leaves the work to the library.
 */
#include "lib/protocol/meta/codec.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "lib/text/utf8.h"

namespace qel_protocol::meta::codec {
namespace {

namespace pb = google::protobuf;

// These are the low three bits of a key. Three bits can also hold 6 and 7, which is why the walk
// refuses anything above kThirtyTwoBit.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Depth counts from 0 at the top-level message. Nested messages may therefore run at depths 1 to
// 99, while an undeclared group may still start at depth 99.
constexpr int kRecursionLimit = 100;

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
    // The integer, bool and enum types are left, and all of them travel as varints.
    default:
      return kVarint;
  }
}

// Use one Walker per payload: neither the path nor saw_unknown is reset between walks. describe()
// is meaningful only after message() has returned false.
class Walker {
 public:
  std::string error;
  bool saw_unknown = false;

  // `end` bounds this message, not the whole payload. Each read is checked against it, so the loop
  // can finish only with `p` exactly at `end`.
  bool message(const pb::Descriptor* d, const std::uint8_t* p, const std::uint8_t* end, int depth) {
    while (p < end) {
      std::uint64_t key;
      if (!varint(&p, end, &key)) return false;
      // With the key held to 32 bits, the field number has at most 29 bits and converts to int
      // without turning negative.
      if (key > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", key));
      int wire = static_cast<int>(key & 7);
      std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
      if (wire > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wire));
      if (number == 0) return fail("invalid tag value: 0");
      const pb::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
      if (f == nullptr) {
        // Set at any nesting level and never cleared, so one undeclared number deep inside is
        // enough to make decode() discard unknown fields.
        saw_unknown = true;
        if (!skip(wire, number, &p, end, depth)) return false;
        continue;
      }
      // The field is popped only on success. After a failure the path still holds each field that
      // was open, which is what describe() prints. A bad key is found before this push, so its
      // error names only the enclosing fields.
      path_.push_back(f);
      if (!field(f, wire, &p, end, depth)) return false;
      path_.pop_back();
    }
    return true;
  }

  std::string describe() const {
    std::string out = "failed to decode Protobuf message: ";
    // A bad mode inside attributes gives "DfsCreateRequest.attributes: DfsInodeAttributes.mode: "
    // and then the reason.
    for (const pb::FieldDescriptor* f : path_) {
      out += f->containing_type()->name();
      out += '.';
      out += f->name();
      out += ": ";
    }
    out += error;
    return out;
  }

 private:
  // The fields being read, outermost first; names are formed only on failure.
  std::vector<const pb::FieldDescriptor*> path_;

  bool fail(std::string reason) {
    error = std::move(reason);
    return false;
  }

  bool varint(const std::uint8_t** p, const std::uint8_t* end, std::uint64_t* out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (*p >= end) return fail("buffer underflow");
      std::uint8_t b = *(*p)++;
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (i == 9 && b > 1) return fail("invalid varint");
      // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 | (2 << 7) = 300.
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        *out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool length(const std::uint8_t** p, const std::uint8_t* end, std::size_t* out) {
    std::uint64_t len;
    if (!varint(p, end, &len)) return false;
    // Compared with the bytes left before any pointer moves, so an oversized length cannot carry a
    // pointer past the buffer. Inside a nested message the bytes left are those of that message.
    if (len > static_cast<std::uint64_t>(end - *p)) return fail("buffer underflow");
    *out = static_cast<std::size_t>(len);
    return true;
  }

  bool fixed(int wire, const std::uint8_t** p, const std::uint8_t* end) {
    std::size_t n = wire == kSixtyFourBit ? 8 : 4;
    if (static_cast<std::size_t>(end - *p) < n) return fail("buffer underflow");
    *p += n;
    return true;
  }

  // `number` is the field number of the value being skipped. It matters only for a group, whose
  // end key must carry the same number.
  bool skip(int wire, std::uint32_t number, const std::uint8_t** p, const std::uint8_t* end,
            int depth) {
    switch (wire) {
      case kVarint: {
        std::uint64_t v;
        return varint(p, end, &v);
      }
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return fixed(wire, p, end);
      case kLengthDelimited: {
        std::size_t n;
        if (!length(p, end, &n)) return false;
        *p += n;
        return true;
      }
      case kStartGroup: {
        if (depth >= kRecursionLimit) return fail("recursion limit reached");
        while (true) {
          std::uint64_t key;
          if (!varint(p, end, &key)) return false;
          if (key > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", key));
          int w = static_cast<int>(key & 7);
          std::uint32_t n = static_cast<std::uint32_t>(key >> 3);
          if (w > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", w));
          if (n == 0) return fail("invalid tag value: 0");
          // An inner group consumes its own end key in the recursive call below, so an end key
          // seen here has to close this group.
          if (w == kEndGroup) {
            if (n != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(w, n, p, end, depth + 1)) return false;
        }
      }
      // Reached by an end key with no open group, since the callers have already refused wire
      // types above 5.
      default:
        return fail("unexpected end group tag");
    }
  }

  bool field(const pb::FieldDescriptor* f, int wire, const std::uint8_t** p,
             const std::uint8_t* end, int depth) {
    int want = wire_of(f);
    if (wire != want) {
      // A repeated scalar may arrive packed in one length-delimited field.
      if (f->is_repeated() && f->is_packable() && wire == kLengthDelimited) {
        std::size_t n;
        if (!length(p, end, &n)) return false;
        const std::uint8_t* q = *p;
        const std::uint8_t* stop = q + n;
        // Elements are bounded by the packed run, not by the message: one that crosses `stop`
        // fails even if more bytes follow. An empty run is accepted and holds no elements.
        while (q < stop) {
          if (want == kVarint) {
            std::uint64_t v;
            if (!varint(&q, stop, &v)) return false;
          } else if (!fixed(want, &q, stop)) {
            return false;
          }
        }
        *p = stop;
        return true;
      }
      return fail(
          fmt::format("invalid wire type: {} (expected {})", wire_name(wire), wire_name(want)));
    }
    switch (want) {
      case kVarint: {
        std::uint64_t v;
        return varint(p, end, &v);
      }
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return fixed(want, p, end);
      case kStartGroup:
        return skip(wire, static_cast<std::uint32_t>(f->number()), p, end, depth);
      default:
        break;
    }
    std::size_t n;
    if (!length(p, end, &n)) return false;
    // The caller's position moves past the whole value before the body is checked, so a nested
    // message is walked within its own bounds and the outer walk resumes right after it.
    const std::uint8_t* body = *p;
    *p += n;
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (!qel::text::valid_utf8(std::string_view(reinterpret_cast<const char*>(body), n))) {
        return fail("invalid string value: data is not UTF-8 encoded");
      }
      return true;
    }
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      // The nested message would run at depth + 1, so a message at depth 99 may not open another
      // one.
      if (depth + 1 >= kRecursionLimit) return fail("recursion limit reached");
      return message(f->message_type(), body, body + n, depth + 1);
    }
    // Only bytes fields get here; their content is accepted as it stands.
    return true;
  }
};

// Returns whether the payload holds field numbers the message does not declare.
std::expected<bool, std::string> walk(std::string_view payload, const pb::Descriptor* d) {
  Walker w;
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  if (!w.message(d, p, p + payload.size(), 0)) return std::unexpected(w.describe());
  return w.saw_unknown;
}

}  // namespace

std::expected<void, std::string> decode(std::string_view payload, pb::Message* out) {
  // ParseFromArray takes its size as an int, so a larger payload is refused before the cast below
  // could change its value.
  if (payload.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(std::string("failed to decode Protobuf message: message too large"));
  }
  auto checked = walk(payload, out->GetDescriptor());
  if (!checked) return std::unexpected(std::move(checked).error());
  // Cleared only after the walk has passed, so a payload the walk refuses leaves `out` as it was.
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

std::expected<void, std::string> validate(std::string_view payload, const pb::Message& prototype) {
  // The prototype supplies only its descriptor; its field values are neither read nor changed.
  // Undeclared numbers do not make a payload invalid, so the walk's flag is dropped.
  auto checked = walk(payload, prototype.GetDescriptor());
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

}  // namespace qel_protocol::meta::codec
