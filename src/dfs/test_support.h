// Helpers shared by the data model's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/dfs/codec.h"
#include "src/dfs/codec_walk.h"

namespace qel::dfs::testing {

// Hex text (spaces ignored, either case) to bytes.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) { return codec::hex_lower(bytes); }

// Store bytes of any walked value through the generic passes.
template <class T>
Bytes walk_encode(const T& value) {
  codec::Sizer sizer;
  codec::encode(sizer, value);
  Bytes out(sizer.size());
  codec::Writer writer(out);
  codec::encode(writer, value);
  EXPECT_TRUE(writer.status().has_value());
  EXPECT_EQ(writer.position(), out.size());
  return out;
}

template <class T>
codec::DecodeFailure walk_decode(const Bytes& bytes, T& out, std::size_t* consumed = nullptr) {
  codec::Reader reader(bytes);
  codec::decode(reader, out);
  if (consumed != nullptr) *consumed = reader.position();
  return reader.failure();
}

template <class T>
std::string walk_json(const T& value) {
  std::string out;
  codec::json(out, value);
  return out;
}

// Every store form of a record agrees: size pass = encoded length, digest
// feed = BLAKE3 of the encoding, the encoding decodes back to an equal record
// and consumes itself exactly.
template <class T>
void expect_store_round_trip(const T& value) {
  auto bytes = store_encode(value);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(store_size(value), bytes->size());
  EXPECT_EQ(store_digest(value), qel::blake3::hash(std::span<const std::uint8_t>(*bytes)));
  std::size_t consumed = 0;
  auto back = store_decode<T>(*bytes, &consumed);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(consumed, bytes->size());
  EXPECT_TRUE(*back == value);
  // Any truncation fails to decode.
  if (!bytes->empty()) {
    Bytes cut(bytes->begin(), bytes->end() - 1);
    EXPECT_FALSE(store_decode<T>(cut).has_value());
  }
}

// The JSON form is valid compact JSON whose member order nlohmann's ordered
// form reproduces byte for byte.
template <class T>
void expect_json_canonical(const T& value) {
  auto text = json_text(value);
  ASSERT_TRUE(text.has_value());
  nlohmann::ordered_json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::ordered_json::parse(*text)) << *text;
  EXPECT_EQ(parsed.dump(), *text);
}

}  // namespace qel::dfs::testing
