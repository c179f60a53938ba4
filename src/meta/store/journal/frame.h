#pragma once
// Record frames of the metadata log: a length, a CRC-32C, the store-identity
// envelope and the BLAKE3 record hash that chains each frame to the one
// before it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/codec/encoding.h"
#include "src/meta/store/journal/log_types.h"
#include "src/meta/store/records/record.h"

namespace qel::meta::store::journal {

using records::Record;

inline constexpr std::uint16_t kEnvelopeFormat = 3;
inline constexpr std::string_view kRecordHashContext = "qel.meta.record.v3";
// Length field, CRC and record hash around the envelope.
inline constexpr std::uint64_t kFrameOverhead = 40;

struct StoreIdentity {
  std::array<std::uint8_t, 16> store_id{};
  std::array<std::uint8_t, 16> cluster_id{};
  std::array<std::uint8_t, 16> incarnation{};

  bool operator==(const StoreIdentity&) const = default;

  // Draws 48 bytes from the operating system's random source.
  static qel_error::Result<StoreIdentity> create();
  std::string debug() const;
};

// The encoded content of a frame; the record is borrowed.
struct EnvelopeRef {
  std::uint16_t format = kEnvelopeFormat;
  const StoreIdentity* identity = nullptr;
  std::uint64_t sequence = 0;
  std::uint64_t base = 0;
  std::uint64_t term = 0;
  Hash32 previous{};
  const Record* record = nullptr;

  void encode(codec::Sink& s) const;
};

struct DecodedFrame {
  Record record;
  LogTip tip;
  std::uint64_t term = 0;
};

struct EncodedBatch {
  std::vector<std::vector<std::uint8_t>> frames;
  LogTip tip;
  std::uint64_t bytes = 0;
};

// Builds one frame per record, chained after the writer tip and stamped
// with its term. Writes nothing anywhere.
qel_error::Result<EncodedBatch> encode_batch(const StoreIdentity& identity, const WriterTip& writer,
                                             std::vector<Record> records,
                                             const AppendLimits& limits);

// Checks and decodes one frame that must follow `after`.
qel_error::Result<DecodedFrame> decode_frame(const StoreIdentity& identity, const LogTip& after,
                                             std::span<const std::uint8_t> frame,
                                             std::uint64_t bound);

// Terms along the chain never decrease and never pass the current term.
qel_error::Result<std::uint64_t> chain_term(std::uint64_t previous, std::uint64_t record,
                                            std::uint64_t current);

// Exact length of the frame encode_batch would build for the record as the
// next one after the writer tip.
qel_error::Result<std::uint64_t> frame_size(const WriterTip& writer, const Record& record);

}  // namespace qel::meta::store::journal
