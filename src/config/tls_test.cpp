/*
 * Exercises the certificate reader against real files in a temporary directory. Each case writes
 * its bytes to a fresh file, reads them back through the reader and compares either the decoded
 * bytes or the exact refusal text.
 */
#include "src/config/tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qel::config {
namespace {

class TrustedCert : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template must be a writable array and is
  // copied to dir_ only afterwards.
  void SetUp() override {
    char tmpl[] = "/tmp/qel-cert-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // The counter gives every call its own path, so one test can write several files. The temporary
  // stream is closed at the end of its statement, before the path is returned.
  std::string write(const std::string& bytes) {
    const std::string path = dir_ + "/c" + std::to_string(n_++);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Accepted input yields a marker string, so a comparison with a refusal text fails instead of
  // reading an absent error.
  std::string message(const std::string& bytes) {
    auto r = tls::read_certificate_der(write(bytes));
    if (r) return "<accepted>";
    EXPECT_EQ(r.error().code(), qel_error::code::CONFIG_INVALID);
    return r.error().message();
  }
  std::string dir_;
  int n_ = 0;
};

std::string pem(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

TEST_F(TrustedCert, DecodesTheFirstPemBlockOrReturnsDerBytes) {
  // "hello" and "world!" in base64.
  auto first = tls::read_certificate_der(write("junk\n" + pem("aGVs\r\n bG8=") + pem("d29ybGQh")));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(std::string(first->begin(), first->end()), "hello");
  auto unpadded = tls::read_certificate_der(write(pem("aGVsbG8")));
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(std::string(unpadded->begin(), unpadded->end()), "hello");
  // The explicit length keeps the embedded zero byte, which would otherwise end the string.
  const std::string der("\x30\x82\x01\x00\xff", 5);
  auto raw = tls::read_certificate_der(write(der));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), der);
}

TEST_F(TrustedCert, RefusalMessages) {
  EXPECT_EQ(message(pem("aGVsbG8=a")), "PEM certificate has data after base64 padding");
  // A character outside the alphabet is reported as invalid base64 even after padding.
  EXPECT_EQ(message(pem("aGVsbG8=*")), "PEM certificate contains invalid base64");
  EXPECT_EQ(message(pem("aGV*bG8=")), "PEM certificate contains invalid base64");
  EXPECT_EQ(message(pem("=")), "PEM certificate has empty base64 body");
  EXPECT_EQ(message(pem(" \n ")), "PEM certificate has empty base64 body");
  EXPECT_EQ(message(pem("a")), "PEM certificate has empty base64 body");
  EXPECT_EQ(message("-----BEGIN CERTIFICATE-----\naGVsbG8=\n"),
            "PEM certificate is missing END CERTIFICATE");
  const std::string empty = write("");
  EXPECT_EQ(tls::read_certificate_der(empty).error().message(),
            "trusted node cert " + empty + " is empty");
  const std::string missing = dir_ + "/absent.pem";
  EXPECT_EQ(
      tls::read_certificate_der(missing).error().message(),
      "failed to read trusted node cert " + missing + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qel::config
