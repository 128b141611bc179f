#pragma once
// JSON as the helper's peers speak it: keys match without regard to case, unknown keys are
// ignored, null leaves a field as it was, a wrong type is an error; compact output escapes
// <, > and & the way the peers' encoder does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.hpp"

namespace vorn::storageadmin::wire {

using Json = nlohmann::ordered_json;

// Compact text, no trailing newline.
std::string dump(const Json& value);

// Reads the fields of one object. Every get() leaves the target alone when the key is
// absent or null; the first type error is kept and returned by finish().
class Fields {
 public:
  Fields(const Json& value, std::string_view record);

  void get(std::string_view key, bool& out);
  void get(std::string_view key, std::string& out);
  void get(std::string_view key, int64_t& out);
  void get(std::string_view key, int& out);
  void get(std::string_view key, std::optional<bool>& out);
  void get(std::string_view key, std::optional<int>& out);
  void get(std::string_view key, std::optional<std::vector<std::string>>& out);
  // The raw member for nested records: null when absent or null.
  const Json* member(std::string_view key);
  // Nested object or list: the decoder gets the member (never null) and returns its status.
  template <class Decode>
  void nested(std::string_view key, Decode&& decode) {
    if (const Json* m = member(key)) keep(decode(*m));
  }

  void fail(std::string_view key, std::string_view type);
  void keep(Status st);
  Status finish() const;
  bool isObject() const { return object_; }

 private:
  const Json& value_;
  std::string record_;
  bool object_;
  std::optional<Error> first_;
};

// A type error for a value that is not an object where a record is expected.
Error typeError(const Json& value, std::string_view field, std::string_view type);

}  // namespace vorn::storageadmin::wire
