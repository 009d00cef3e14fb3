#ifndef VEKPLANE_COMMANDS_FLAGS_H_
#define VEKPLANE_COMMANDS_FLAGS_H_

// FlagSet parses the options of `serve` and of the console commands, the way
// every one of them takes them: "-name" or "--name"; a text option as
// "-name=value" or "-name value"; a boolean as the bare "-name" or
// "-name=value" (1, 0, t, f, true, false in any of the usual cases).
// Parsing stops at the first argument that is not an option ("-" alone
// included) and after "--". "-h" and "-help" (one or two dashes), unless
// defined, ask for help: Parse then writes nothing, returns false and
// HelpRequested() holds; the caller writes PrintHelp where its help goes and
// runs nothing. A parse error writes its message and the option list to the
// set's output, one whole line per write, and Parse returns false.
//
//   FlagSet fs("admin:create", out);
//   std::string* email = fs.String("email", "", "Login e-mail");
//   bool* if_missing = fs.Bool("if-missing", false, "Do nothing when any admin already exists");
//   if (!fs.Parse(args)) return fs.HelpRequested() ? (fs.PrintHelp(out, description), 0) : 1;
//
// A FlagSet and the values it hands out live together; not thread-safe.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/io.h"

namespace vekplane::commands {

class FlagSet {
 public:
  FlagSet(std::string name, Writer& out) : name_(std::move(name)), out_(out) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  bool Parse(const std::vector<std::string>& args);
  // Whether the last Parse stopped at a request for help.
  bool HelpRequested() const { return help_; }
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Writes "Usage of <name>:" and the option list to the set's output.
  void PrintUsage() const;
  // Writes the help of the command named like the set to `out`:
  //
  //   Usage: vekplane <name> [options] <operands>
  //
  //   <description>
  //
  //   Options:
  //     ...the option list...
  //
  // "[options]" and the list only when the set has options.
  void PrintHelp(Writer& out, std::string_view description, std::string_view operands = "") const;

 private:
  struct Flag {
    std::string usage;
    bool is_bool = false;
    std::string def;
    std::unique_ptr<std::string> text;
    std::unique_ptr<bool> boolean;
  };
  bool Fail(const std::string& message);
  void PrintOptions(Writer& out) const;

  std::string name_;
  Writer& out_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted, as the list shows them
  std::vector<std::string> rest_;
  bool help_ = false;
};

// Whether a command without options would take `args` as a request for
// help: "-h", "-help", "--h" or "--help" before the first argument that is
// not an option (and before "--"). Other options are passed over, as such a
// command ignores its arguments.
bool AsksForHelp(const std::vector<std::string>& args);

// Parses a boolean option value; false when it is none.
bool ParseBool(std::string_view text, bool* value);

}  // namespace vekplane::commands

#endif  // VEKPLANE_COMMANDS_FLAGS_H_
