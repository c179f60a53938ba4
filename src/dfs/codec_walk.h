// The generic forms behind codec.h, driven by each record's field walker.
//
// A record declares
//   template <class Self, class V> static void fields(Self& self, V&& v) {
//     v("name", self.name); ...
//   }
// calling v once per field in declared order (Self is the record, const or
// not). A field that the JSON form leaves out when absent passes a third
// argument, omit_if_absent.
//
// An enumeration with data is a struct with `using EnumVariant =
// std::variant<A, B, ...>; EnumVariant value;`; each alternative has
// `static constexpr std::string_view kName` and, when it carries data, a field
// walker (an alternative that carries exactly one unnamed value sets
// `static constexpr bool kCarried = true`). A plain enum class has an
// ADL-visible `variant_names(E)` returning its names in declaration order.
//
// A std::shared_ptr field (a shared cell, such as a layout held by an entity)
// is written as the value it holds; decoding makes a new cell.
//
// Include this header only where forms are instantiated (record .cpp files,
// other subsystems' records); record headers need just codec.h.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/dfs/bytes_key_map.h"
#include "src/dfs/codec.h"

namespace qel::dfs::codec {

namespace detail {

// Each pair answers false in the primary template and true in the specialization, which lets the
// if constexpr chains of encode, decode and json choose a branch by container kind at compile
// time.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
// Matches byte arrays only. An array of another element type would drop through to the record
// branch and fail to compile there, since std::array has no field walker.
template <std::size_t N>
struct IsArray<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
// Also matches std::map<Bytes, Bytes>, so encode and decode must test for that exact type before
// they ask this trait.
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept VariantEnum = requires {
  typename T::EnumVariant;
};

template <class T>
concept PlainEnum = std::is_enum_v<T>;

// The bit limit that decode gives Reader::varint for an unsigned T: 16 for std::uint16_t, 32 for
// std::uint32_t, 64 for std::uint64_t. The narrowing cast after the read relies on this limit.
// std::uint8_t does not get here because decode reads it as one raw byte.
template <class T>
constexpr unsigned varint_bits() {
  if constexpr (sizeof(T) <= 2) {
    return 16;
  } else if constexpr (sizeof(T) <= 4) {
    return 32;
  } else {
    return 64;
  }
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace detail

// ---- store encoding: one template for the size, write and digest passes ----

template <class S, class T>
void encode(S& s, const T& v);

// Neither names nor separators are written, so the order of calls in T::fields is the byte format:
// moving, adding or removing a field changes stored bytes and digests. The trailing auto...
// swallows omit_if_absent, so an absent optional still writes its 0 tag here.
template <class S, class T>
void encode_fields(S& s, const T& v) {
  T::fields(v, [&s](std::string_view, const auto& field, auto...) { encode(s, field); });
}

// The length counts bytes, not characters, and comes first: "c" is written as 01 63.
template <class S>
void encode_text(S& s, std::string_view text) {
  s.varint(text.size());
  s.put(text.data(), text.size());
}

// The order of the branches matters. bool and std::uint8_t are integral too and must be caught
// before the varint branch, and whatever matches no branch is taken for a record with a field
// walker. S needs put_byte, put and varint; since the sizer, writer and hasher share this one
// walk, a format change reaches all three together.
template <class S, class T>
void encode(S& s, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    s.put_byte(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    s.put_byte(v);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_unsigned_v<T>, "records hold unsigned integers only");
    s.varint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    encode_text(s, v);
  } else if constexpr (IsStringId<T>::value) {
    encode_text(s, v.view());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    s.varint(v.size());
    s.put(v.data(), v.size());
  } else if constexpr (detail::IsArray<T>::value) {
    // No length is written, because the type fixes it; decode takes the same count from v.size().
    s.put(v.data(), v.size());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      s.put_byte(1);
      encode(s, *v);
    } else {
      s.put_byte(0);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    s.varint(v.size());
    for (const auto& e : v) encode(s, e);
  } else if constexpr (std::is_same_v<T, std::map<Bytes, Bytes>>) {
    // Bytes-keyed map: keys as lower-case hex texts. The map is ordered
    // bytewise, which is also the order of the hex texts.
    s.varint(v.size());
    for (const auto& [key, value] : v) {
      // Each key byte becomes two hex digits, so the length prefix is doubled: the key bytes 0a ff
      // go out as length 4 and the text 0aff.
      s.varint(key.size() * 2);
      for (std::uint8_t b : key) {
        s.put_byte(static_cast<std::uint8_t>(detail::kHexDigits[b >> 4]));
        s.put_byte(static_cast<std::uint8_t>(detail::kHexDigits[b & 0x0f]));
      }
      s.varint(value.size());
      s.put(value.data(), value.size());
    }
  } else if constexpr (detail::IsMap<T>::value) {
    s.varint(v.size());
    // Entries go out in the map's own key order, so the order of insertion leaves no trace in the
    // bytes.
    for (const auto& [key, value] : v) {
      encode(s, key);
      encode(s, value);
    }
  } else if constexpr (detail::IsShared<T>::value) {
    // A shared cell is written as the value it holds (a null cell as the
    // empty value).
    if (v) {
      encode(s, *v);
    } else {
      // Null does not survive a round trip: decode gives back a cell that holds the default value.
      // The element type must be default constructible for this.
      encode(s, typename T::element_type{});
    }
  } else if constexpr (detail::PlainEnum<T>) {
    // The enumerator's number is the stored form, and decode checks it against the size of
    // variant_names, so enumerators must count up from 0 without gaps.
    s.varint(static_cast<std::uint32_t>(v));
  } else if constexpr (detail::VariantEnum<T>) {
    // The position in the std::variant is the tag. For CopyLocation, Node is 0 and External is 1;
    // reordering the alternatives would change what stored bytes mean.
    s.varint(static_cast<std::uint32_t>(v.value.index()));
    std::visit(
        [&s](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          // An empty alternative is complete with its index alone, and so needs no field walker.
          if constexpr (!std::is_empty_v<A>) encode_fields(s, alt);
        },
        v.value);
  } else {
    encode_fields(s, v);
  }
}

// ---- decoding ----

template <class T>
void decode(Reader& r, T& v);

// Visits the fields in the order encode_fields wrote them. After a failure the remaining fields
// keep their old values, so v may be half filled and the caller has to check r.ok() before using
// it.
template <class T>
void decode_fields(Reader& r, T& v) {
  T::fields(v, [&r](std::string_view, auto& field, auto...) {
    if (r.ok()) decode(r, field);
  });
}

// The text is checked in the input buffer and copied only after it passes, so a failed read leaves
// out as it was.
inline bool decode_text(Reader& r, std::string& out) {
  std::uint64_t len = 0;
  const std::uint8_t* p = nullptr;
  if (!r.varint(64, len) || !r.take(len, p)) return false;
  std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
  if (!valid_utf8(text)) {
    r.fail(DecodeFailure::BadUtf8);
    return false;
  }
  out.assign(text);
  return true;
}

// Turns a run-time index into the compile-time one that emplace needs, by trying each K in turn.
// With two alternatives and index 1, K = 0 returns at once and K = 1 emplaces and reads its
// fields. The caller must have checked the index: one out of range would match no K and leave var
// unchanged without an error.
template <class V, std::size_t... I>
void decode_alternative(Reader& r, V& var, std::size_t index, std::index_sequence<I...>) {
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (index != K) return;
    // The alternative starts default constructed and is then filled in place, so a failure further
    // on leaves var holding a partly read value.
    auto& alt = var.template emplace<K>();
    using A = std::remove_cvref_t<decltype(alt)>;
    if constexpr (!std::is_empty_v<A>) decode_fields(r, alt);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class T>
void decode(Reader& r, T& v) {
  // Lets callers chain several decodes and check once at the end, as the map branch does with key
  // and value: after a failure the later calls do nothing.
  if (!r.ok()) return;
  if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b = 0;
    if (!r.byte(b)) return;
    // Only 0 and 1 are accepted, so a bool has a single stored form.
    if (b > 1) {
      r.fail(DecodeFailure::BadBool);
      return;
    }
    v = b == 1;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    r.byte(v);
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t x = 0;
    if (r.varint(detail::varint_bits<T>(), x)) v = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    decode_text(r, v);
  } else if constexpr (IsStringId<T>::value) {
    decode_text(r, v.mutable_str());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    std::uint64_t len = 0;
    const std::uint8_t* p = nullptr;
    // The take comes before the assign, so a length larger than the input fails without allocating
    // for it.
    if (!r.varint(64, len) || !r.take(len, p)) return;
    v.assign(p, p + len);
  } else if constexpr (detail::IsArray<T>::value) {
    const std::uint8_t* p = nullptr;
    if (r.take(v.size(), p)) std::copy(p, p + v.size(), v.begin());
  } else if constexpr (detail::IsOptional<T>::value) {
    std::uint8_t tag = 0;
    if (!r.byte(tag)) return;
    if (tag == 0) {
      v.reset();
    } else if (tag == 1) {
      // The value is created first and decoded in place; if that fails, the optional is left
      // engaged with a partial value.
      decode(r, v.emplace());
    } else {
      r.fail(DecodeFailure::BadOptionTag);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    std::uint64_t count = 0;
    if (!r.varint(64, count)) return;
    v.clear();
    // Never trust the count for memory: reserve only when the input could
    // hold that many elements (each takes at least one byte), and at most
    // 1 MiB worth of them.
    using E = typename T::value_type;
    // The limit is a number of elements, not bytes: for a 32-byte E it is 1048576 / 32 = 32768.
    constexpr std::uint64_t kMaxReserve = (std::uint64_t{1} << 20) / sizeof(E);
    // This is only a hint. Vectors longer than the limit still grow in the loop, and a count above
    // the remaining bytes is not refused here; the loop ends at the first read that fails.
    if (count <= r.remaining()) v.reserve(static_cast<std::size_t>(std::min(count, kMaxReserve)));
    for (std::uint64_t i = 0; i < count && r.ok(); ++i) decode(r, v.emplace_back());
  } else if constexpr (std::is_same_v<T, std::map<Bytes, Bytes>>) {
    std::uint64_t count = 0;
    if (!r.varint(64, count)) return;
    v.clear();
    for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
      std::string hex;
      if (!decode_text(r, hex)) return;
      // Undoes the hex text that encode writes for a key; text that does not decode as hex is
      // refused as InvalidValue.
      auto key = bytes_key_map::hex_decode(hex);
      if (!key) {
        r.fail(DecodeFailure::InvalidValue);
        return;
      }
      Bytes value;
      decode(r, value);
      if (!r.ok()) return;
      // A repeated key is not an error: the later value replaces the earlier one.
      v.insert_or_assign(std::move(*key), std::move(value));
    }
  } else if constexpr (detail::IsMap<T>::value) {
    std::uint64_t count = 0;
    if (!r.varint(64, count)) return;
    v.clear();
    for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
      typename T::key_type key{};
      typename T::mapped_type value{};
      decode(r, key);
      decode(r, value);
      // Checked before the insert, so that a half-read entry does not enter the map.
      if (!r.ok()) return;
      v.insert_or_assign(std::move(key), std::move(value));
    }
  } else if constexpr (detail::IsShared<T>::value) {
    // The cell is built as non-const, even for a shared_ptr to const, so that it can be filled. v
    // is switched over only on success, and other holders of the old cell keep their value.
    auto cell = std::make_shared<std::remove_const_t<typename T::element_type>>();
    decode(r, *cell);
    if (r.ok()) v = std::move(cell);
  } else if constexpr (detail::PlainEnum<T>) {
    std::uint64_t index = 0;
    if (!r.varint(32, index)) return;
    // T{} only selects the overload by type; its value plays no part.
    constexpr auto names = variant_names(T{});
    // Must come before the cast, which would accept any number. CopyState has four names, so 3
    // passes and 4 is refused.
    if (index >= names.size()) {
      r.fail(DecodeFailure::InvalidValue);
      return;
    }
    v = static_cast<T>(index);
  } else if constexpr (detail::VariantEnum<T>) {
    std::uint64_t index = 0;
    if (!r.varint(32, index)) return;
    constexpr std::size_t n = std::variant_size_v<typename T::EnumVariant>;
    // Establishes the range that decode_alternative depends on.
    if (index >= n) {
      r.fail(DecodeFailure::InvalidValue);
      return;
    }
    decode_alternative(r, v.value, static_cast<std::size_t>(index), std::make_index_sequence<n>{});
  } else {
    decode_fields(r, v);
  }
}

// ---- JSON form ----

template <class T>
void json(std::string& o, const T& v);

template <class T>
void json_fields(std::string& o, const T& v) {
  o.push_back('{');
  bool first = true;
  // A third argument from the walker makes tags non-empty, and only then is the field tested for
  // presence, so a tagged field must convert to bool. An absent optional without the tag is
  // written as null instead.
  T::fields(v, [&o, &first](std::string_view name, const auto& field, auto... tags) {
    if constexpr (sizeof...(tags) > 0) {
      if (!field) return;
    }
    // first changes only when a field is really written, so a left-out field leaves no stray
    // comma, even at the front.
    if (!first) o.push_back(',');
    first = false;
    json_string(o, name);
    o.push_back(':');
    json(o, field);
  });
  o.push_back('}');
}

// Appends to o without clearing it, and may throw when o cannot grow; text already appended then
// stays. std::uint8_t has no branch of its own, so the bytes 00 ff come out as [0,255].
template <class T>
void json(std::string& o, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    o.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_unsigned_v<T>, "records hold unsigned integers only");
    json_number(o, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json_string(o, v);
  } else if constexpr (IsStringId<T>::value) {
    json_string(o, v.view());
  } else if constexpr (std::is_same_v<T, Bytes> || detail::IsArray<T>::value ||
                       detail::IsVector<T>::value) {
    o.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) o.push_back(',');
      first = false;
      json(o, e);
    }
    o.push_back(']');
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      json(o, *v);
    } else {
      o.append("null");
    }
  } else if constexpr (detail::IsMap<T>::value) {
    // The condition is false whenever this branch is chosen, but it depends on T, so the error
    // appears only if a map is actually given a JSON form.
    static_assert(!detail::IsMap<T>::value, "maps have no JSON form");
  } else if constexpr (detail::IsShared<T>::value) {
    if (v) {
      json(o, *v);
    } else {
      json(o, typename T::element_type{});
    }
  } else if constexpr (detail::PlainEnum<T>) {
    constexpr auto names = variant_names(T{});
    // The name is found by position, so variant_names must list the names in the order of the
    // enumerators' numbers.
    json_string(o, names[static_cast<std::size_t>(v)]);
  } else if constexpr (detail::VariantEnum<T>) {
    std::visit(
        [&o](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (std::is_empty_v<A>) {
            json_string(o, A::kName);
          } else {
            o.push_back('{');
            json_string(o, A::kName);
            o.push_back(':');
            // Tests whether kCarried exists, not what it holds. With it the single value follows
            // the name directly, as {"Name":value}; without it the fields form an inner object.
            if constexpr (requires { A::kCarried; }) {
              A::fields(alt,
                        [&o](std::string_view, const auto& field, auto...) { json(o, field); });
            } else {
              json_fields(o, alt);
            }
            o.push_back('}');
          }
        },
        v.value);
  } else {
    json_fields(o, v);
  }
}

}  // namespace qel::dfs::codec

// The definitions are not inline, so use this in exactly one .cpp file per type. finish must
// follow the whole walk, once all bytes have gone into the sink.
#define QEL_DFS_DEFINE_STORE_FORMS(T)                                \
  std::uint64_t store_size(const T& value) {                         \
    ::qel::dfs::codec::Sizer sizer;                                  \
    ::qel::dfs::codec::encode(sizer, value);                         \
    return sizer.size();                                             \
  }                                                                  \
  void store_write(const T& value, ::qel::dfs::codec::Writer& out) { \
    ::qel::dfs::codec::encode(out, value);                           \
  }                                                                  \
  void store_hash(const T& value, ::qel::blake3::Hasher& hasher) {   \
    ::qel::dfs::codec::Hashing sink(hasher);                         \
    ::qel::dfs::codec::encode(sink, value);                          \
    sink.finish();                                                   \
  }                                                                  \
  void store_read(::qel::dfs::codec::Reader& in, T& out) { ::qel::dfs::codec::decode(in, out); }

// Turns a failure to grow the buffer into an error status instead of an exception. out may then
// hold the beginning of the text, so the caller should discard it.
#define QEL_DFS_DEFINE_JSON_FORM(T)                                   \
  ::qel_error::Status json_append(const T& value, std::string& out) { \
    try {                                                             \
      ::qel::dfs::codec::json(out, value);                            \
    } catch (const std::bad_alloc&) {                                 \
      return ::qel_error::fail(::qel_error::code::IO_OUT_OF_MEMORY,   \
                               "JSON form buffer cannot grow");       \
    } catch (const std::length_error&) {                              \
      return ::qel_error::fail(::qel_error::code::IO_OUT_OF_MEMORY,   \
                               "JSON form buffer cannot grow");       \
    }                                                                 \
    return {};                                                        \
  }
