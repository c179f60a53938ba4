// The etcd service against a real etcd member: the writer term, fenced
// writes, frame pages and the family deletions; and the opening's checks.

#include "src/meta/store/etcd_log/etcd_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>

#include "tests/kv_log/fixture.h"

namespace qel::meta::store::kv_log::testing {
namespace {

using etcd_log::EtcdService;
namespace code = qel_error::code;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class EtcdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = EtcdService::connect({etcd().endpoint()}, prefix, etcd().max_request_bytes()).value();
  }
  std::string key(std::string_view name) const { return prefix + "/" + std::string(name); }
  std::string prefix = unique_prefix();
  std::shared_ptr<EtcdService> service;
};

TEST(EtcdServiceText, DecimalPrefixEndSizesAndQuota) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {{"7", 7},
                        {"+7", 7},
                        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-1", std::nullopt},
                        {" 1", std::nullopt},
                        {"1a", std::nullopt},
                        {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    auto r = etcd_log::decimal(bytes(c.text));
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().code(), code::CONFIG_INVALID);
      EXPECT_EQ(r.error().message(), "Meta operation log: etcd Meta log term is not a number");
    }
  }
  EXPECT_EQ(etcd_log::prefix_end("m/"), "m0");
  EXPECT_EQ(etcd_log::prefix_end("a\xff\xff"), "b");
  EXPECT_EQ(etcd_log::prefix_end("\xff\xff"), std::string(1, '\0'));
  EXPECT_EQ(etcd_log::prefix_end(""), std::string(1, '\0'));

  for (auto [m, chunk] : {std::pair<std::uint64_t, std::uint64_t>{262144, 196608},
                          {1114112, 1048576},
                          {1073741824, 1048576}}) {
    auto s = EtcdService::connect({"127.0.0.1:1"}, "p", m).value();
    EXPECT_EQ(s->chunk_bytes(), chunk) << m;
    EXPECT_EQ(s->append_budget(), m - 65536) << m;
  }
  EXPECT_EQ(etcd_log::quota_of(0), 2147483648u);
  EXPECT_EQ(etcd_log::quota_of(-1), std::nullopt);
  EXPECT_EQ(etcd_log::quota_of(5), 5u);
}

TEST(EtcdServiceText, EndpointsAreCheckedWithoutContactingTheCluster) {
  struct Case {
    std::vector<std::string> endpoints;
    bool ok;
  };
  const Case cases[] = {{{"127.0.0.1:2379"}, true},
                        {{"http://127.0.0.1:2379", "127.0.0.2:2379"}, true},
                        {{"http://[::1]:2379/"}, true},
                        {{"etcd-a:2379", "10.0.0.1:2379"}, true},
                        {{"http://user:secret@etcd-a:2379"}, true},
                        {{"https://127.0.0.1:2379"}, false},
                        {{"http://127.0.0.1:2379/v3"}, false},
                        {{"a b:1"}, false},
                        {{"127.0.0.1:99999"}, false},
                        {{}, false}};
  for (const auto& c : cases) {
    auto s = EtcdService::connect(c.endpoints, "p", 262144);
    EXPECT_EQ(s.has_value(), c.ok) << (c.endpoints.empty() ? "(none)" : c.endpoints[0]);
    if (!s) {
      EXPECT_EQ(s.error().code(), code::IO_UNAVAILABLE);
      EXPECT_TRUE(s.error().message().starts_with("etcd Meta log: ")) << s.error().message();
      EXPECT_EQ(s.error().message().find("secret"), std::string::npos);
    }
  }
}

TEST_F(EtcdServiceTest, WriterTermIsCreatedRaisedAndChecked) {
  auto first = run(service->open_writer(bytes("L1"))).value();
  EXPECT_EQ(first.layout, bytes("L1"));
  EXPECT_EQ(first.term, 1u);
  auto second = run(service->open_writer(bytes("L2"))).value();
  EXPECT_EQ(second.layout, bytes("L1"));
  EXPECT_EQ(second.term, 2u);
  EXPECT_EQ(run(service->term()).value(), 2u);

  auto expect_invalid = [](const auto& r, std::string_view text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), code::CONFIG_INVALID);
    EXPECT_EQ(r.error().message(), "Meta operation log: " + std::string(text));
  };
  etcd().put(key("term"), "18446744073709551615");
  expect_invalid(run(service->open_writer(bytes("L"))), "etcd Meta log term exhausted");
  etcd().put(key("term"), "two");
  expect_invalid(run(service->open_writer(bytes("L"))), "etcd Meta log term is not a number");
  expect_invalid(run(service->term()), "etcd Meta log term is not a number");
  expect_invalid(run(service->head()), "etcd Meta log term is not a number");

  // A layout without a term, and keys without a layout, are refused and kept.
  auto lone = EtcdService::connect({etcd().endpoint()}, unique_prefix(), 262144).value();
  etcd().put(lone->key("layout"), "L");
  expect_invalid(run(lone->open_writer(bytes("L"))), "etcd Meta log layout without term");
  const std::string foreign_prefix = unique_prefix();
  auto foreign = EtcdService::connect({etcd().endpoint()}, foreign_prefix, 262144).value();
  etcd().put(foreign->key("tip"), "x");
  expect_invalid(run(foreign->open_writer(bytes("L"))),
                 "etcd Meta log prefix is not empty but has no layout key; data retained");
  EXPECT_EQ(etcd().count(foreign->key("layout")), 0u);
  EXPECT_EQ(etcd().count(foreign->key("tip")), 1u);

  auto empty = run(foreign->head());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->term, 0u);
  EXPECT_TRUE(empty->tip);
  EXPECT_FALSE(empty->pointer);
}

TEST_F(EtcdServiceTest, RacingOpenersTakeDistinctTerms) {
  // Rounds of four openers on fresh prefixes: each takes its own term, and
  // none takes the keys of another for a foreign prefix.
  for (int round = 0; round < 5; ++round) {
    const std::string p = unique_prefix();
    std::vector<std::future<qel_error::Result<kv_log::Opened>>> openers;
    std::vector<std::shared_ptr<EtcdService>> services;
    for (int i = 0; i < 4; ++i) {
      services.push_back(EtcdService::connect({etcd().endpoint()}, p, 262144).value());
      openers.push_back(asio::co_spawn(
          pool(), services.back()->open_writer(bytes("L" + std::to_string(i))), asio::use_future));
    }
    std::vector<std::uint64_t> terms;
    std::optional<Bytes> layout;
    for (auto& f : openers) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().display();
      terms.push_back(r->term);
      if (!layout) layout = r->layout;
      EXPECT_EQ(r->layout, *layout);
    }
    std::sort(terms.begin(), terms.end());
    EXPECT_EQ(terms, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  }
}

TEST_F(EtcdServiceTest, FencedWritesReportDoneChangedOrFenced) {
  using kv_log::Outcome;
  auto none = run(service->append(1, std::nullopt, bytes("T1"), 1, {bytes("f1")})).value();
  EXPECT_EQ(none.kind, Outcome::Fenced);
  EXPECT_EQ(none.term, 0u);
  ASSERT_EQ(run(service->open_writer(bytes("L"))).value().term, 1u);
  ASSERT_EQ(run(service->open_writer(bytes("L"))).value().term, 2u);

  auto done = run(service->append(2, std::nullopt, bytes("T1"), 1, {bytes("f1")})).value();
  EXPECT_EQ(done.kind, Outcome::Done);
  auto old = run(service->append(1, bytes("T1"), bytes("T2"), 2, {bytes("f2")})).value();
  EXPECT_EQ(old.kind, Outcome::Fenced);
  EXPECT_EQ(old.term, 2u);
  auto absent = run(service->append(2, std::nullopt, bytes("T2"), 2, {bytes("f2")})).value();
  EXPECT_EQ(absent.kind, Outcome::Changed);
  auto differs = run(service->append(2, bytes("T0"), bytes("T2"), 2, {bytes("f2")})).value();
  EXPECT_EQ(differs.kind, Outcome::Changed);
  EXPECT_EQ(etcd().count(key("wal/00000000000000000002")), 0u);
  auto head = run(service->head()).value();
  EXPECT_EQ(head.tip, bytes("T1"));
  EXPECT_EQ(head.term, 2u);

  auto cp = run(service->switch_checkpoint(2, std::nullopt, bytes("P1"))).value();
  EXPECT_EQ(cp.kind, Outcome::Done);
  EXPECT_EQ(run(service->switch_checkpoint(2, std::nullopt, bytes("P2"))).value().kind,
            Outcome::Changed);
  EXPECT_EQ(run(service->switch_checkpoint(1, bytes("P1"), bytes("P2"))).value().kind,
            Outcome::Fenced);
  EXPECT_EQ(run(service->head()).value().pointer, bytes("P1"));
}

TEST_F(EtcdServiceTest, FramesArePagedAndFamiliesDeletedByRange) {
  auto put_frames = [&](std::uint64_t from, std::uint64_t to, std::uint64_t skip = 0) {
    for (std::uint64_t s = from; s <= to; ++s) {
      if (s != skip) etcd().put(key(kv_log::frame_name(s)), "f" + std::to_string(s));
    }
  };
  put_frames(1, 100);
  const auto r0 = service->requests();
  EXPECT_TRUE(run(service->frames(5, 4)).value().empty());
  EXPECT_EQ(service->requests(), r0);
  auto all = run(service->frames(1, 100)).value();
  EXPECT_EQ(service->requests() - r0, 4u);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[99], bytes("f100"));
  const auto r1 = service->requests();
  EXPECT_EQ(run(service->frames(1, 64)).value().size(), 64u);
  EXPECT_EQ(service->requests() - r1, 2u);

  auto gaps = EtcdService::connect({etcd().endpoint()}, unique_prefix(), 262144).value();
  for (std::uint64_t s = 1; s <= 10; ++s) {
    if (s != 4) etcd().put(gaps->key(kv_log::frame_name(s)), "g");
  }
  auto g = run(gaps->frames(1, 12)).value();
  ASSERT_EQ(g.size(), 12u);
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].has_value(), i != 3 && i < 10) << i;

  // A foreign key inside the frame range is refused, and removed by the
  // range deletion of the frames through it.
  etcd().put(key(kv_log::frame_name(3) + "x"), "?");
  auto foreign = run(service->frames(3, 4));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "Meta operation log: etcd Meta log frame key");
  ASSERT_TRUE(run(service->delete_frames_through(5)));
  EXPECT_EQ(etcd().count(key("wal/"), key("wal0")), 95u);
  EXPECT_EQ(etcd().count(key(kv_log::frame_name(6))), 1u);

  // Parts and chunks: one owner or id, nothing of another that shares its
  // beginning.
  ASSERT_TRUE(run(service->put_part(3, 7, 0, bytes("a"))));
  ASSERT_TRUE(run(service->put_part(3, 7, 1, bytes("b"))));
  ASSERT_TRUE(run(service->put_part(3, 70, 0, bytes("c"))));
  etcd().put(key("part/junk"), "?");
  EXPECT_EQ(run(service->part_owners()).value(), (std::vector<kv_log::PartOwner>{{3, 7}, {3, 70}}));
  ASSERT_TRUE(run(service->delete_parts(3, 7)));
  EXPECT_EQ(run(service->part(3, 7, 0)).value(), std::nullopt);
  EXPECT_EQ(run(service->part(3, 70, 0)).value(), bytes("c"));
  ASSERT_TRUE(run(service->put_chunk("2-5", 0, bytes("x"))));
  ASSERT_TRUE(run(service->put_chunk("2-5", 1, bytes("y"))));
  ASSERT_TRUE(run(service->put_chunk("2-50", 0, bytes("z"))));
  EXPECT_EQ(run(service->chunk_ids()).value(), (std::vector<std::string>{"2-5", "2-50"}));
  ASSERT_TRUE(run(service->delete_chunks("2-5")));
  EXPECT_EQ(run(service->chunk("2-5", 1)).value(), std::nullopt);
  EXPECT_EQ(run(service->chunk("2-50", 0)).value(), bytes("z"));
}

TEST(EtcdOpen, ChecksTheRequestSizeAndKeepsTheCheckpointLimit) {
  auto s = etcd_settings(unique_prefix());
  s.max_request = 131072;
  auto small = run(etcd_log::open_etcd(pool().get_executor(), s));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code(), code::CONFIG_INVALID);
  EXPECT_EQ(small.error().message(), "meta_etcd_max_request_bytes is too small");
  s.max_request = 131073;
  auto smallest = run(etcd_log::open_etcd(pool().get_executor(), s));
  EXPECT_TRUE(smallest) << smallest.error().display();

  auto tls = etcd_settings(unique_prefix());
  tls.endpoints = {"https://" + etcd().endpoint()};
  auto refused = run(etcd_log::open_etcd(pool().get_executor(), tls));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), code::IO_UNAVAILABLE);
  EXPECT_TRUE(refused.error().message().starts_with("etcd Meta log: "));

  auto log = run(etcd_log::open_etcd(pool().get_executor(), etcd_settings(unique_prefix())));
  ASSERT_TRUE(log) << log.error().display();
  EXPECT_EQ((*log)->checkpoint_limits().image_max, etcd_log::kEtcdCheckpointLimit);

  // An unreachable cluster fails the opening with an IO_UNAVAILABLE error.
  auto down = etcd_settings(unique_prefix());
  down.endpoints = {"127.0.0.1:" + std::to_string(free_port())};
  auto unreachable = run(etcd_log::open_etcd(pool().get_executor(), down));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code(), code::IO_UNAVAILABLE);
}

}  // namespace
}  // namespace qel::meta::store::kv_log::testing
