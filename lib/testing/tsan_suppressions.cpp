// Suppressions of ThreadSanitizer reports inside uninstrumented libraries.

#if defined(__SANITIZE_THREAD__)
// Linked into every test program and daemon of a ThreadSanitizer build.
// The distribution's gRPC, abseil, protobuf and OpenSSL are not built with
// the sanitizer, so their internal synchronisation is invisible to it:
// reports inside them are suppressed, ours are not.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libprotobuf.so\n"
         "race:libgrpc.so\n"
         "race:libgpr.so\n"
         "race:libgrpc++.so\n"
         "race:libabsl_*\n"
         "race:libprotobuf.so\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n"
         "race:grpc::*\n"
         "race:grpc_core::*\n"
         "race:/usr/include/grpcpp/*\n";
}
#endif
