// Command-line flags with single-dash semantics: -flag value, -flag=value, --flag, switches without
// value; parsing stops at the first non-flag argument (or after "--").
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace belvane {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The flag's default is the target's value when defined.
  void stringFlag(const std::string& name, std::string* target, const std::string& usage);
  void boolFlag(const std::string& name, bool* target, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  // On Help the usage summary is written to `err`; on Error the error line and the summary.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  // "Usage: <program> [options]", then the flags in alphabetical order, each with its usage text
  // and any default that is not empty or off.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    std::string* text = nullptr;
    bool* sw = nullptr;
  };
  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace belvane
