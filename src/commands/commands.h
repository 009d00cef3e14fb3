#ifndef VEKPLANE_COMMANDS_COMMANDS_H_
#define VEKPLANE_COMMANDS_COMMANDS_H_

// The console commands that need the database: a fixed table that the entry
// dispatches to, the scheduler runs on its schedules and the usage text
// lists; and Boot, the start-up work of `serve`. A command writes only to
// the output it is given (one whole line per write) and returns its exit
// code, 0 or 1; it never ends the process.
//
//   std::optional<Command> c = commands::Find("migrate");
//   int code = c->Run(*kernel, args, out, in);
//
// Commands keep no state; they run on their caller's thread and may run
// concurrently (the modules they call guard what they change).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/io.h"

namespace vekplane::kernel {
class Kernel;
}

namespace vekplane::commands {

class FlagSet;

using RunFunc = std::function<int(kernel::Kernel& k, const std::vector<std::string>& args,
                                  Writer& out, Reader& in)>;

// Declares a command's options on an option set; what Run parses, so that
// the help lists the same options.
using OptionsFunc = void (*)(FlagSet& fs);

struct Command {
  std::string Name;
  std::string Description;
  RunFunc Run;
  OptionsFunc Options = nullptr;  // null: the command takes no options
};

// The table, in its order.
const std::vector<Command>& Table();
// A copy of the row named exactly `name`.
std::optional<Command> Find(std::string_view name);

// When `args` ask for the command's help ("-h" or "--help" where an option
// may stand), writes it (usage, description, options) to `out` and returns
// true; the caller then runs nothing (not even boot) and exits 0.
bool Help(const Command& c, const std::vector<std::string>& args, Writer& out);

int Migrate(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in);
int MigrateStatus(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in);
int AdminCreate(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in);
int StreamSync(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in);
int StreamSample(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in);
int StatsPrune(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in);
int EpgImport(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in);

// Writes "<label>: ", reads one line and returns it trimmed. With `secret`
// the terminal does not echo what is typed.
std::string ask(Writer& out, Reader& in, std::string_view label, bool secret = false);

// Start-up work of `serve`: the migrations, the administrator named by
// ADMIN_EMAIL and ADMIN_PASSWORD when no user exists, and a stream
// synchronisation `sync_delay` later on a thread of its own. Never fails;
// everything is reported on `out`. The returned thread holds the delayed
// synchronisation: destroying it before the delay has passed cancels it
// (tests, and `serve` when it stops first). `k` and `out` must outlive the
// thread.
std::jthread Boot(kernel::Kernel& k, Writer& out,
                  std::chrono::milliseconds sync_delay = std::chrono::seconds(3));

}  // namespace vekplane::commands

#endif  // VEKPLANE_COMMANDS_COMMANDS_H_
