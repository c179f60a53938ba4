// Runs the two programs as an operator would: build identity, printed
// configuration and refusals, checked by exit status and output.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Outcome run(const std::string& program, const std::string& args) {
  const std::string base = "/tmp/qel-programs-test-" + std::to_string(getpid());
  const std::string cmd = "'" + program + "' " + args + " >" + base + ".out 2>" + base + ".err";
  const int raw = std::system(cmd.c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return r;
}

TEST(Programs, BuildInfoIgnoresAMissingConfigFile) {
  for (const char* bin : {QEL_META_BIN, QEL_NODE_BIN}) {
    const Outcome r = run(bin, "--build-info --config /nonexistent");
    EXPECT_EQ(r.status, 0) << bin << r.err;
    EXPECT_TRUE(r.out.starts_with("qel 0.1.0 (")) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  }
  EXPECT_EQ(run(QEL_META_BIN, "--build-info").out, run(QEL_NODE_BIN, "--build-info").out);
}

TEST(Programs, NodePrintsTheDefaultObject) {
  const Outcome r = run(QEL_NODE_BIN, "--print-config");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j.begin().key(), "connectors");
  EXPECT_EQ(j["id"], "node");
  EXPECT_EQ(j["grpc_listen"], "127.0.0.1:7500");
  EXPECT_EQ(j["trace_sample_ratio"], 0.01);
  EXPECT_FALSE(j.contains("print_config"));
  EXPECT_NE(r.out.find("\"trace_sample_ratio\": 0.01\n}\n"), std::string::npos);
}

TEST(Programs, MetaPrintsItsOwnDefaults) {
  const Outcome r = run(QEL_META_BIN, "--print-config");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["id"], "meta");
  EXPECT_EQ(j["rest_listen"], "127.0.0.1:7401");
}

TEST(Programs, OptionOfTheOtherRoleIsRefused) {
  const Outcome r = run(QEL_NODE_BIN, "--print-config --meta-store-prefix qel/other");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("meta_redis_url, meta_etcd_* and meta_store_prefix are only valid for "
                       "qel-meta"),
            std::string::npos)
      << r.err;
  const Outcome lb = run(QEL_NODE_BIN, "--ownerfs-mkdir-load-balance true");
  EXPECT_NE(lb.status, 0);
  EXPECT_NE(lb.err.find("ownerfs_mkdir_load_balance is only valid for qel-meta"),
            std::string::npos);
  EXPECT_EQ(run(QEL_META_BIN, "--print-config --meta-store-prefix qel/other").status, 0);
}

TEST(Programs, UsageErrorsAndHelp) {
  const Outcome bad = run(QEL_NODE_BIN, "--build-info --fuse-clone-fd no");
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("--fuse-clone-fd"), std::string::npos) << bad.err;
  const Outcome help = run(QEL_META_BIN, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("QEL process foundation")) << help.out;
  EXPECT_EQ(run(QEL_NODE_BIN, "-V").out, "qel 0.1.0\n");
}

TEST(Programs, ResolutionFailureIsReportedOnStandardError) {
  const Outcome missing = run(QEL_NODE_BIN, "--print-config --config /nonexistent/qel.toml");
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

TEST(Programs, SampleConfigurationsResolve) {
  for (const auto& [bin, file] :
       {std::pair{QEL_NODE_BIN, "node.toml"}, std::pair{QEL_META_BIN, "meta.toml"}}) {
    const Outcome r =
        run(bin, std::string("--print-config --config ") + QEL_EXAMPLES_DIR + "/" + file);
    ASSERT_EQ(r.status, 0) << file << "\n" << r.err;
    const auto j = nlohmann::ordered_json::parse(r.out);
    EXPECT_NE(j["id"], "node");
  }
}

}  // namespace
