/*
 * Defines command options whose value storage the set owns, so the pointers handed out by String
 * and Bool stay valid for the set's lifetime. Options are kept in a map sorted by name. Parse
 * walks the arguments from the front and writes each value through those pointers. It stops at the
 * first argument that is not an option, or after "--", and keeps what remains for Args. Errors go
 * through Fail, which writes the message and then the usage. AsksForHelp applies the same dash
 * rules as Parse, for commands that define no options.
 */
#include "commands/flags.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace vekplane::commands {

// Only these six spellings per value are accepted; any other text, including empty, leaves *value
// untouched and returns false.
bool ParseBool(std::string_view t, bool* value) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    *value = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    *value = false;
    return true;
  }
  return false;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  // Copied before the next line moves def away.
  f.def = def;
  f.text = std::make_unique<std::string>(std::move(def));
  return f.text.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.is_bool = true;
  // Stored as text so that PrintOptions can treat both kinds of default alike.
  f.def = def ? "true" : "false";
  f.boolean = std::make_unique<bool>(def);
  return f.boolean.get();
}

void FlagSet::PrintUsage() const {
  out_.Write(fmt::format("Usage of {}:\n", name_));
  PrintOptions(out_);
}

void FlagSet::PrintHelp(Writer& out, std::string_view description, std::string_view operands) const {
  std::string synopsis = "Usage: vekplane " + name_;
  // For example, the name "admin:create" with options and the operands "<email>" gives "Usage:
  // vekplane admin:create [options] <email>".
  if (!flags_.empty()) synopsis += " [options]";
  if (!operands.empty()) synopsis += fmt::format(" {}", operands);
  out.Write(synopsis + "\n");
  if (!description.empty()) {
    out.Write("\n");
    out.Write(fmt::format("{}\n", description));
  }
  if (flags_.empty()) return;
  out.Write("\n");
  out.Write("Options:\n");
  PrintOptions(out);
}

void FlagSet::PrintOptions(Writer& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    line += "\n    \t" + f.usage;
    // A default is shown only when it says something: a boolean only when it is true, a string
    // only when it is non-empty, and then quoted.
    if (f.is_bool ? f.def == "true" : !f.def.empty()) {
      line += f.is_bool ? " (default true)" : fmt::format(" (default {})", base::Quote(f.def));
    }
    out.Write(line + "\n");
  }
}

// Always returns false, so that Parse can write "return Fail(...)".
bool FlagSet::Fail(const std::string& message) {
  if (!message.empty()) out_.Write(message + "\n");
  PrintUsage();
  return false;
}

bool FlagSet::Parse(const std::vector<std::string>& args) {
  // Reset so that nothing from an earlier Parse on the same set survives.
  rest_.clear();
  help_ = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any argument without a leading dash ends the options and stays in Args.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes are stripped; "---x" or "-=x" leaves a body that starts with '-' or '=',
    // and the next check rejects it.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", a));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // The split is at the first '=' only: "-a=b=c" gives name "a" and value "b=c". "-a=" gives an
    // empty value, which counts as present.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is undefined, so a set that defines "h" parses it as an
      // ordinary option.
      if (name == "h" || name == "help") {
        help_ = true;
        return false;
      }
      return Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: with "-v false", -v becomes true and "false" ends
    // the options as the first element of Args.
    if (f.is_bool) {
      bool v = true;
      if (value && !ParseBool(*value, &v)) {
        return Fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
      }
      *f.boolean = v;
      continue;
    }
    if (!value) {
      // The next argument is taken as it is, even when it starts with a dash.
      if (i + 1 >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *f.text = std::string(*value);
  }
  // i now points past the last option and past any "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

}  // namespace vekplane::commands

namespace vekplane::commands {

// Other options are skipped without knowing whether they take a value. In "-name value -h", the
// word "value" ends the scan and the result is false.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (std::string_view a : args) {
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body == "h" || body == "help") return true;
  }
  return false;
}

}  // namespace vekplane::commands
