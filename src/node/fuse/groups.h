#pragma once
// Supplementary groups of the process that sent a FUSE request, read from
// /proc/<pid>/stat and /proc/<pid>/status twice so that a process replaced
// while we read gives no groups. Never fails: any problem is the empty list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::node::fuse::groups {

// The start time of a /proc/<pid>/stat text: the 20th field after the last
// ")" (field 22 of the line).
std::optional<std::string> process_start(std::string_view stat);
// The sorted, de-duplicated "Groups:" of a /proc/<pid>/status text whose
// file-system uid and gid (fourth values of "Uid:" and "Gid:") are `uid` and
// `gid`.
std::optional<std::vector<std::uint32_t>> status_groups(std::string_view status, std::uint32_t uid,
                                                        std::uint32_t gid);
// Both texts read twice under `proc_root`/<pid>/ (default /proc).
std::vector<std::uint32_t> request_groups(std::uint32_t pid, std::uint32_t uid, std::uint32_t gid,
                                          const std::string& proc_root = "/proc");

}  // namespace qel::node::fuse::groups
