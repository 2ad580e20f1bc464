// A command-line flag parser for integer and boolean flags, in the single-dash style of Go's flag
// package:
// "-env 0", "-env=0", "--env=0" and "--env 0" are the same; parsing stops at the first argument
// that is not a flag or after "--"; "-h", "-help" and "--help" ask for the usage. Values are read
// like Go's strconv.ParseInt with base 0: an optional sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary, with "_" allowed between digits.
//
// Thread safety: a FlagSet is used by one thread. Failure: Parse never throws and never exits; it
// returns what to print to standard error and whether the program should end with 0 or 2.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace teambridge::platform::flags {

enum class Outcome {
  kOk,     // flags read; go on
  kHelp,   // help asked for: print Output, exit 0
  kError,  // bad command line: print Output, exit 2
};

struct Parsed {
  Outcome outcome = Outcome::kOk;
  std::string output;  // for standard error; empty on kOk
};

class FlagSet {
 public:
  // `program` is the name shown in "Usage of <program>:".
  explicit FlagSet(std::string program);

  // Declares "-name"; the returned value holds the default until Parse sets it, and stays valid
  // for the life of the set.
  const int64_t* Int(std::string name, int64_t def, std::string usage);
  // Declares the boolean "-name": "-name" alone sets it, "-name=false" (or any form Go's
  // strconv.ParseBool reads) gives the value; it never takes the next argument.
  const bool* Bool(std::string name, bool def, std::string usage);

  // Reads the arguments after the program name.
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag, in name order.
  std::string Usage() const;

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct flag {
    std::string name;
    std::string usage;
    int64_t def = 0;
    int64_t value = 0;
    bool isBool = false;
    bool boolValue = false;
  };
  flag* find(const std::string& name);

  std::string program_;
  std::deque<flag> flags_;  // stable addresses for the pointers Int hands out
  std::vector<std::string> rest_;
};

// Go's strconv.Quote for the text of an error message: printable ASCII and valid UTF-8 kept,
// quotes, backslashes and control bytes escaped.
std::string Quote(const std::string& s);

}  // namespace teambridge::platform::flags
