/*
 * Declares the steps that turn an encoded state into an image file and back again. image_header
 * takes the payload and yields the header together with a CheckpointRef; write_checkpoint_image
 * takes that header and the payload, and read_image takes a ref and returns payload and anchor.
 * Refs are kept in a Current manifest, which selects up to two images and lists retired ones.
 */
#pragma once
// Checkpoint image files: a 146-byte header and the encoded state image,
// written through "checkpoint.tmp", verified completely on every read, and
// proven against the WAL chain before they are named by CURRENT.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/journal/log_types.h"
#include "src/meta/store/local_log/current.h"
#include "src/meta/store/local_log/options.h"

namespace qel::meta::store::local_log {

inline constexpr std::uint64_t kImageHeader = 146;

std::string image_name(const CheckpointRef& ref);

// Pairs the header bytes with the ref that a manifest stores to name the same image, so the two
// must come from one image_header call.
struct ImageHeader {
  std::array<std::uint8_t, kImageHeader> bytes{};
  CheckpointRef ref;
};
ImageHeader image_header(const StoreIdentity& identity, const journal::LogTip& anchor,
                         std::uint64_t revision, std::span<const std::uint8_t> payload);

struct ReadImage {
  std::vector<std::uint8_t> payload;
  journal::LogTip anchor;
};
qel_error::Result<ReadImage> read_image(const LogDir& dir, const StoreIdentity& identity,
                                        const CheckpointRef& ref, std::uint64_t image_bytes);

qel_error::Status reserve_file(const LogDir& dir, const File& f, std::uint64_t length);
qel_error::Status checkpoint_budget(const LogDir& dir, std::uint64_t extra_bytes,
                                    std::uint64_t extra_files, const LocalCheckpointLimits& limits);
// write_current also calls this, with "CURRENT.tmp", so it must accept names other than the
// image's temporary. It has to run before the temporary is created, because exclusive creation
// fails on an existing name.
qel_error::Status quarantine_checkpoint_tmp(const LogDir& dir, std::string_view name,
                                            const LocalCheckpointLimits& limits);
qel_error::Status write_checkpoint_image(const LogDir& dir, const StoreIdentity& identity,
                                         const ImageHeader& header,
                                         std::span<const std::uint8_t> payload,
                                         const LocalCheckpointLimits& limits);
qel_error::Status verify_anchor(const LogDir& dir, const StoreIdentity& identity,
                                std::uint64_t record_bytes, const std::vector<SegmentRef>& segments,
                                const journal::LogTip& anchor, std::uint64_t revision);

}  // namespace qel::meta::store::local_log
