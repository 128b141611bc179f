#pragma once
// A command-line flag parser that behaves like Go's flag package: "-name" or "--name",
// the value after "=" or in the next argument, a boolean alone meaning true (and
// "-name=false" turning it off); parsing stops at the first argument that is not a
// flag, or after "--". Errors and -h/-help print the message and usage to the output;
// parse() reports the outcome and the caller exits with ExitCode().
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::flags {

enum class Parsed {
  Ok,
  Help,    // -h or -help: usage printed, exit 0
  Failed,  // error and usage printed, exit 2
};

int ExitCode(Parsed p);

class FlagSet {
 public:
  // `name` heads the usage text: "Usage of <name>:".
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the flag's value, which stays valid as long as the set. A help text
  // with a `word` in back quotes names the value in the usage ("-lan address").
  // Declaring one name twice is a programming error and aborts.
  std::string& string(std::string_view name, std::string def, std::string_view usage);
  bool& boolean(std::string_view name, bool def, std::string_view usage);
  std::int64_t& integer(std::string_view name, std::int64_t def, std::string_view usage);
  // No sign, up to 2^64-1 (flag.Uint64).
  std::uint64_t& unsignedInteger(std::string_view name, std::uint64_t def, std::string_view usage);
  std::chrono::nanoseconds& duration(std::string_view name, std::chrono::nanoseconds def, std::string_view usage);

  // Parses the arguments after the program name. Usage and errors go to the output
  // (standard error unless set).
  Parsed parse(std::span<const std::string> args);
  Parsed parse(int argc, char** argv);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  void setOutput(std::ostream& out) { out_ = &out; }
  // "Usage of <name>:" and every flag, sorted by name, as Go's PrintDefaults writes them.
  std::string usage() const;

 private:
  struct Flag;
  Flag& define(std::string_view name, std::string_view usage);
  Flag* find(std::string_view name);
  Parsed fail(const std::string& message);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_;
};

}  // namespace vorn::flags
