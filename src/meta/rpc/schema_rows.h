// The rows the schema test compares the compiled qel.meta.v1 descriptors
// against. The message table is a translation unit of its own
// (schema_messages.cpp): it is most of the test's size.
#pragma once

#include <vector>

namespace qel::meta::rpc::schema_test {

struct FieldRow {
  int number;
  const char* name;
  const char* type;   // scalar type, "enum", "map<string,string>" or a full message name
  const char* label;  // "singular", "optional", "repeated", "map" or "oneof <name>"
};

struct MessageRow {
  const char* name;
  std::vector<FieldRow> fields;
};

struct MethodRow {
  const char* name;
  const char* input;
  const char* output;
  bool server_streaming;
};

struct ServiceRow {
  const char* name;
  std::vector<MethodRow> methods;
};

// Every message of the package with its fields.
const std::vector<MessageRow>& message_table();

}  // namespace qel::meta::rpc::schema_test
