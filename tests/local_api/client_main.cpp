// A local API client process for the reclamation test: opens the file,
// registers it and creates an iov and a ring, says "ready", then waits to be
// killed (at most 60 seconds).
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tests/local_api/fixture.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto stub = qel::local::v1::DfsLocalData::NewStub(
      ::grpc::CreateChannel(std::string("unix:") + argv[1], ::grpc::InsecureChannelCredentials()));
  qel::local_testing::Session s(*stub, argv[2], argv[3], 4096, 2, 4);
  if (!s.error.empty()) {
    std::fprintf(stderr, "%s\n", s.error.c_str());
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
