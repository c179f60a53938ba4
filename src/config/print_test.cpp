#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/meta.h"

namespace qel::config {
namespace {

Config resolved(std::vector<std::string_view> args, Role role = Role::Node) {
  ParseOutcome parsed = parse_command_line(args);
  EXPECT_EQ(parsed.action, ParseOutcome::Action::Run) << parsed.text;
  auto c = Config::resolve(role, std::move(parsed.cli), *qel::clock::system_clock());
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : Config{};
}

TEST(RedactUrl, HidesUserInformationOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"redis://user:pw@h:6379/0", "redis://***@h:6379/0"},
      {"redis://:pw@h:6379", "redis://***@h:6379"},
      {"redis://user:p@ss@h:6379", "redis://***@h:6379"},
      {"redis://h:6379", "redis://h:6379"},
      {"user@host", "user@host"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(meta::redact_url(in), out) << in;
}

TEST(RedactUrl, RedisUrlFailureHidesThePasswordItCouldNotParse) {
  struct Case {
    const char* url;
    const char* parser_text;
    const char* message;
  };
  const Case cases[] = {
      {"redis://user:s3cret@h:99999", "invalid port in redis://user:s3cret@h:99999",
       "meta_redis_url is not a valid Redis URL: invalid port in redis://***@h:99999"},
      // The parser may quote the user information alone.
      {"redis://user:s3cret@h:x", "cannot read 'user:s3cret'",
       "meta_redis_url is not a valid Redis URL: cannot read '***'"},
      // Without "://" the user information follows the scheme's ":".
      {"redis:user:s3cret@h", "no authority in redis:user:s3cret@h",
       "meta_redis_url is not a valid Redis URL: no authority in redis:***@h"},
      {"redis//:s3cret@h", "bad scheme: redis//:s3cret@h",
       "meta_redis_url is not a valid Redis URL: bad scheme: redis//:***@h"},
      {"redis://h:x", "invalid port in redis://h:x",
       "meta_redis_url is not a valid Redis URL: invalid port in redis://h:x"},
  };
  for (const auto& c : cases) {
    const auto e = meta::invalid_redis_url(c.url, c.parser_text);
    EXPECT_EQ(e.code(), qel_error::code::CONFIG_INVALID);
    EXPECT_EQ(e.message(), c.message) << c.url;
    EXPECT_EQ(e.display().find("s3cret"), std::string::npos) << e.display();
  }
}

TEST(PrintedForm, DefaultNodeObject) {
  const Config c = resolved({"--print-config"});
  EXPECT_TRUE(c.print_config);
  auto text = c.serialize();
  ASSERT_TRUE(text);
  ASSERT_TRUE(
      text->starts_with("{\n  \"connectors\": {\n    \"nydus\": {\n      \"enabled\": false,"))
      << *text;
  ASSERT_TRUE(text->ends_with("\n}\n"));
  EXPECT_NE(text->find("\n  \"dfs_read_parallelism\": 1,\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"trusted_node_certs\": {},\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"meta_etcd_endpoints\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"trace_sample_ratio\": 0.01\n}"), std::string::npos);
  const auto j = nlohmann::ordered_json::parse(*text);
  auto it = j.begin();
  EXPECT_EQ(it.key(), "connectors");
  ++it;
  EXPECT_EQ(it.key(), "dfs_read_parallelism");
  EXPECT_EQ((--j.end()).key(), "trace_sample_ratio");
  EXPECT_EQ(j.size(), 97u);  // every field but print_config
  EXPECT_FALSE(j.contains("print_config"));
  EXPECT_EQ(j["id"], "node");
  for (const char* k : {"meta_redis_url", "outlet", "dfs_external_backend", "dfs_peer_cache",
                        "ownerfs_workspace_bind"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  EXPECT_EQ(j["dfs_read_pipeline"].dump(),
            R"({"max_rpcs":4,"max_reply_bytes":268435456,"max_disk_reads":2,"max_batch_ops":4,)"
            R"("max_pending":256,"task_timeout_ms":30000})");
  EXPECT_EQ(j["dfs_read_crc_mode"], "receiver");
  EXPECT_EQ(j["meta_store"], "local-file");
}

TEST(PrintedForm, ValuesAndRedactedUrls) {
  const Config c = resolved(
      {"--trace-sample-ratio", "1", "--grpc-listen", "[::1]:7400", "--meta-store", "redis",
       "--meta-redis-url", "redis://u:secret@r:6379", "--meta-store-prefix", "p", "--meta-endpoint",
       "https://u:secret@m:7400", "--peer-endpoint", "http://u:secret@p:1", "--advertise-endpoint",
       "http://u:secret@a:1", "--trace-endpoint", "http://u:secret@t:4317"},
      Role::Meta);
  auto text = c.serialize();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"trace_sample_ratio\": 1.0\n"), std::string::npos);
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
  const auto j = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(j["grpc_listen"], "[::1]:7400");
  EXPECT_EQ(j["meta_redis_url"], "redis://***@r:6379");
  EXPECT_EQ(j["meta_endpoint"], "https://***@m:7400");
  EXPECT_EQ(j["trace_endpoint"], "http://***@t:4317");
  // The record keeps the full URL.
  EXPECT_EQ(c.meta_redis_url, "redis://u:secret@r:6379");

  Config other;
  other.meta_etcd_endpoints = {"http://root:secret@e:2379"};
  other.dfs_external_backend = DfsExternalBackendConfig{};
  other.dfs_external_backend->endpoint = "https://k:secret@s3:9000";
  other.connectors.nydus.sources["hub"].registry = "https://u:secret@registry.example";
  other.trusted_node_certs["n1"] = "/certs/n1.pem";
  auto t2 = other.serialize();
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->find("secret"), std::string::npos) << *t2;
  const auto j2 = nlohmann::ordered_json::parse(*t2);
  EXPECT_EQ(j2["meta_etcd_endpoints"][0], "http://***@e:2379");
  EXPECT_EQ(j2["dfs_external_backend"]["cache"], nullptr);
  EXPECT_EQ(j2["trusted_node_certs"]["n1"], "/certs/n1.pem");
}

TEST(PrintedForm, PathThatIsNotUtf8CannotBePrinted) {
  Config c;
  c.data_dir = "/srv/\xff";
  auto text = c.serialize();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qel::config
