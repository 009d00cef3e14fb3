#ifndef VEKPLANE_ENTRY_ENTRY_H_
#define VEKPLANE_ENTRY_ENTRY_H_

// The program's entry and the functions that `serve` shares with it: the
// command dispatch, the usage text, the health check, boot (configuration,
// application container, Kernel) and the helpers that read the command line
// and the environment. src/main.cpp only calls Main.
//
// Main runs on the main thread before any other thread exists: it saves and
// then fills the process environment, which is not thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/io.h"

namespace vekplane::app {
class App;
}
namespace vekplane::kernel {
class Kernel;
}

namespace vekplane::entry {

// The process entry: returns the exit code.
int Main(int argc, char** argv);

// Writes the usage text (its own rows, then the command table's).
void usage(commands::Writer& out);

// The environment as it was given to the process, saved before `.env`.
const std::vector<std::string>& SavedEnvironment();

// APP_BASE_PATH when not empty, else the working directory, else ".".
std::string basePath();

// STANDALONE is exactly "1", or an argument is exactly "--standalone" or
// "-standalone".
bool isStandalone(const std::vector<std::string>& args);

// The port the standalone server is asked to use: from "--listen HOST:PORT"
// or "--listen=HOST:PORT" (one or two dashes), else SERVER_LISTEN's port,
// else HTTP_PORT, else "1996". An address without a port is passed over.
std::string standalonePort(const std::vector<std::string>& args);

// Splits "host:port" (host may be empty, an IPv6 host in brackets).
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

// The health check of `health`: 0 when the address answers 200.
int health(const std::vector<std::string>& args, commands::Writer& out, commands::Writer& err);

// What boot builds: the command that booted owns both, and lets the Kernel
// go before the App once no thread uses them.
struct Booted {
  std::unique_ptr<app::App> App;
  std::unique_ptr<kernel::Kernel> Kernel;
  ~Booted();
};

// Loads the configuration, builds the App and the Kernel. On failure writes
// "boot failed: <error>" to `err` and returns null (the caller exits 1).
std::unique_ptr<Booted> boot(commands::Writer& err);

}  // namespace vekplane::entry

#endif  // VEKPLANE_ENTRY_ENTRY_H_
