// Command-line flags: one or two leading dashes; a value as the next word or after "=";
// boolean flags take no next word ("-version" or "-version=true"). Parsing stops at the first
// non-flag argument or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

class FlagSet {
 public:
  void addString(const std::string& name, std::string* target, const std::string& def);
  void addBool(const std::string& name, bool* target, bool def);

  // Errors are the parser's message ("flag provided but not defined: -x", ...). "help" is
  // returned for -h / -help when no such flag is defined.
  Status parse(const std::vector<std::string>& args);
  // The usage list: one entry a flag, with its default.
  std::string usage(const std::string& program) const;
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    bool isBool = false;
    std::string* str = nullptr;
    bool* b = nullptr;
    std::string def;
  };
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
