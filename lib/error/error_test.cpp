#include "lib/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <tuple>

#include "lib/error/errno.h"

namespace {

using namespace qel_error;
using namespace qel_error::code;

TEST(ErrorCatalog, IdentitiesNamesAndKindsAreUniqueAndWellFormed) {
  auto cat = catalog();
  ASSERT_EQ(cat.size(), 89u);
  std::set<std::uint32_t> ids;
  std::set<std::string_view> names;
  for (const auto& e : cat) {
    EXPECT_TRUE(ids.insert(e.code.value).second) << e.name;
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    std::uint32_t domain = e.code.value >> 24;
    std::string_view prefix = e.name.substr(0, e.name.find('_'));
    if (prefix == "CLIENT")
      EXPECT_EQ(domain, 1u) << e.name;
    else if (prefix == "NODE")
      EXPECT_EQ(domain, 2u) << e.name;
    else if (prefix == "META")
      EXPECT_EQ(domain, 3u) << e.name;
    else
      EXPECT_EQ(domain, 4u) << e.name;
    EXPECT_NE(e.code.value & 0xffff, 0u) << e.name;
    EXPECT_NE(e.kind, ErrorKind::Unauthenticated) << e.name;
    EXPECT_EQ(lookup(e.code), &e);
    EXPECT_EQ(Error::coded(e.code, "m").kind(), e.kind) << e.name;
  }
  // A few identities checked against the catalogue by hand.
  const std::tuple<ErrorCode, std::uint32_t, ErrorKind, std::string_view> spot[] = {
      {CLIENT_ARGUMENT_INVALID, 0x01010001, ErrorKind::InvalidArgument, "CLIENT_ARGUMENT_INVALID"},
      {NODE_VFS_RANGE, 0x02080006, ErrorKind::OutOfRange, "NODE_VFS_RANGE"},
      {META_LOG_FENCED, 0x03020002, ErrorKind::FailedPrecondition, "META_LOG_FENCED"},
      {IO_OUT_OF_MEMORY, 0x0403000c, ErrorKind::ResourceExhausted, "IO_OUT_OF_MEMORY"},
      {IO_NO_LOCKS, 0x04030018, ErrorKind::ResourceExhausted, "IO_NO_LOCKS"},
      {CLIENT_REMOTE_STATUS, 0x01030003, ErrorKind::Unknown, "CLIENT_REMOTE_STATUS"},
      {STORAGE_FORMAT_INCOMPATIBLE, 0x04040001, ErrorKind::FailedPrecondition,
       "STORAGE_FORMAT_INCOMPATIBLE"},
  };
  for (const auto& [c, id, k, name] : spot) {
    EXPECT_EQ(c.value, id);
    EXPECT_EQ(lookup(c)->kind, k);
    EXPECT_EQ(lookup(c)->name, name);
  }
}

TEST(ErrorValue, CodedAndDisplayForms) {
  EXPECT_EQ(Error::coded(ErrorCode{0}, "x").kind(), ErrorKind::Unknown);
  EXPECT_EQ(Error::coded(ErrorCode{0}, "x").display(), "0x00000000 Unknown: x");
  Error odd = Error::coded(ErrorCode{0x01010099}, "y");
  EXPECT_EQ(odd.code().value, 0x01010099u);
  EXPECT_EQ(odd.kind(), ErrorKind::Unknown);
  EXPECT_EQ(Error::coded(CONFIG_INVALID, "").display(), "0x04010001 InvalidArgument: ");
  EXPECT_EQ(Error::coded(CONFIG_INVALID, "").message(), "");
  EXPECT_EQ(display(IO_IS_DIRECTORY), "0x0403000a");
  EXPECT_EQ(display(CLIENT_ARGUMENT_INVALID), "0x01010001");
  EXPECT_EQ(Error::coded(IO_NOT_FOUND, "").kind(), ErrorKind::NotFound);
  EXPECT_EQ(Error::coded(CLIENT_REMOTE_STATUS, "").kind(), ErrorKind::Unknown);
  EXPECT_EQ(
      Error::coded(CONFIG_INVALID, "say \"hi\"\n").debug(),
      "Error { code: ErrorCode(67174401), kind: InvalidArgument, message: \"say \\\"hi\\\"\\n\" }");
  for (int n = 0; n < kind::kKindCount; ++n) {
    ErrorKind k;
    ASSERT_TRUE(kind::from_number(n, &k));
    EXPECT_EQ(static_cast<int>(k), n);
  }
  EXPECT_EQ(kind::name(ErrorKind::DeadlineExceeded), "DeadlineExceeded");
  ErrorKind k;
  EXPECT_FALSE(kind::from_number(16, &k));
  EXPECT_FALSE(kind::from_number(-1, &k));
}

TEST(ErrorValue, IoConversionByNumberAndCategory) {
  const std::tuple<int, ErrorCode, ErrorKind> by_number[] = {
      {122, IO_CAPACITY, ErrorKind::ResourceExhausted},
      {23, IO_OTHER, ErrorKind::Internal},
      {11, IO_WOULD_BLOCK, ErrorKind::Unavailable},
      {0, IO_OTHER, ErrorKind::Internal},
      {123, IO_OTHER, ErrorKind::Internal},
      {-4, IO_OTHER, ErrorKind::Internal},
      {2, IO_NOT_FOUND, ErrorKind::NotFound},
      {40, IO_TOO_MANY_SYMLINKS, ErrorKind::FailedPrecondition},
      {104, IO_UNAVAILABLE, ErrorKind::Unavailable},
      {110, IO_TIMEOUT, ErrorKind::DeadlineExceeded},
  };
  for (const auto& [n, c, k] : by_number) {
    Error e = Error::from_errno(n);
    EXPECT_EQ(e.code(), c) << n;
    EXPECT_EQ(e.kind(), k) << n;
    std::string suffix = " (os error " + std::to_string(n) + ")";
    ASSERT_GE(e.message().size(), suffix.size());
    EXPECT_EQ(e.message().substr(e.message().size() - suffix.size()), suffix);
  }
  EXPECT_EQ(Error::from_errno(2).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_io(std::error_code(ENOSPC, std::system_category())).code(), IO_CAPACITY);

  EXPECT_EQ(Error::from_io_category(IoCategory::TimedOut).code(), IO_TIMEOUT);
  EXPECT_EQ(Error::from_io_category(IoCategory::TimedOut).kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(Error::from_io_category(IoCategory::UnexpectedEof).code(), IO_OTHER);
  EXPECT_EQ(Error::from_io_category(IoCategory::BrokenPipe).code(), IO_UNAVAILABLE);
  EXPECT_EQ(Error::from_io_category(IoCategory::QuotaExceeded, "quota").message(), "quota");
}

TEST(ErrnoMapping, ByCodeThenByKind) {
  const std::tuple<Error, int> cases[] = {
      {Error::coded(IO_CAPACITY, ""), ENOSPC},
      {Error::coded(META_STORE_BUSY, ""), EAGAIN},
      {Error::coded(IO_UNAVAILABLE, ""), EHOSTUNREACH},
      {Error(CLIENT_REMOTE_STATUS, ErrorKind::Unavailable, ""), EHOSTUNREACH},
      {Error::coded(IO_NOT_DIRECTORY, ""), ENOTDIR},
      {Error::coded(IO_WOULD_BLOCK, ""), EAGAIN},
      {Error::coded(NODE_OWNER_STALE_ACCESS, ""), ESTALE},
      {Error::coded(NODE_OWNER_STALE_HANDLE, ""), ESTALE},
      {Error::coded(NODE_DFS_STALE_HANDLE, ""), EBUSY},
      {Error::coded(IO_NOT_FOUND, ""), ENOENT},
      {Error::coded(IO_OTHER, ""), EIO},
      {Error::coded(IO_TIMEOUT, ""), ETIMEDOUT},
      {Error::coded(NODE_VFS_RANGE, ""), ERANGE},
      {Error::coded(NODE_VFS_UNIMPLEMENTED, ""), ENOSYS},
      {Error(CLIENT_REMOTE_STATUS, ErrorKind::Unauthenticated, ""), EACCES},
      {Error(CLIENT_REMOTE_STATUS, ErrorKind::Cancelled, ""), EINTR},
      {Error::coded(META_DFS_GC_CHANGED, ""), EAGAIN},
      {Error::coded(NODE_TRANSFER_CORRUPT_DATA, ""), EIO},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(qel::error::to_errno(e), want) << e.display();
}

}  // namespace
