// fake-mediamtx: the MediaMTX stand-in as a program, for trying the system
// by hand or from scripts.
//
//   fake-mediamtx --listen 127.0.0.1:9997 [--mode echo|mediamtx]
//
// Serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/mediamtx/fake_mediamtx.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9997";
  std::string mode = "mediamtx";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--mode") && i + 1 < argc) {
      (arg == "--listen" ? listen : mode) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --listen HOST:PORT [--mode echo|mediamtx]\n", argv[0]);
      return 2;
    }
  }
  if (mode != "echo" && mode != "mediamtx") {
    std::fprintf(stderr, "fake-mediamtx: unknown mode %s\n", mode.c_str());
    return 2;
  }
  // Blocked before the server's threads start, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto fake = vekplane::fakes::FakeMediaMtx::Start(listen);
  if (!fake.ok()) {
    std::fprintf(stderr, "fake-mediamtx: %s\n", fake.error().Message().c_str());
    return 1;
  }
  (*fake)->SetMode(mode == "echo" ? vekplane::fakes::FakeMediaMtx::Mode::kEcho
                                  : vekplane::fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  std::printf("fake-mediamtx listening on %s (%s)\n", listen.c_str(), mode.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
