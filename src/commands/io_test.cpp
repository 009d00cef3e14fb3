/*
 * Checks FdReader on a pseudo-terminal and on a pipe. The terminal test checks that a secret
 * answer is not echoed and that echo is back on afterwards. The pipe test checks that lines are
 * split with "\r\n" stripped, that the unterminated last line is returned, and that end of input
 * then gives nothing.
 */
#include "commands/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "commands/commands.h"

namespace vekplane::commands {
namespace {

// What the terminal shows (the pty's master side) within a short wait.
std::string Shown(int master) {
  // Returns once nothing arrives within 100 ms, so all the echo produced so far is collected.
  std::string shown;
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 100) > 0) {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  return shown;
}

TEST(FdReader, PasswordFromATerminalIsNotEchoed) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FdReader in(slave);
  StringWriter out;

  // The 16 bytes, newline included, are written before the read, while echo is still on.
  ASSERT_EQ(::write(master, "ada@example.com\n", 16), 16);
  EXPECT_EQ(ask(out, in, "E-mail"), "ada@example.com");
  EXPECT_NE(Shown(master).find("ada@example.com"), std::string::npos);  // echoed

  // Typed while echo is off: wait until the terminal says so.
  std::thread typist([master, slave] {
    // Waits up to about 200 × 5 ms for ECHO to go off. Input written earlier could be echoed, or
    // discarded by the TCSAFLUSH that turns echo off.
    for (int i = 0; i < 200; ++i) {
      termios t{};
      if (::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)::write(master, "hunter22hunter\n", 15);
  });
  EXPECT_EQ(ask(out, in, "Password", /*secret=*/true), "hunter22hunter");
  typist.join();
  // The password must not appear anywhere in what the terminal showed.
  EXPECT_EQ(Shown(master).find("hunter22"), std::string::npos);
  // The lone newline after the second prompt ends the line whose typed newline was hidden.
  EXPECT_EQ(out.Text(), "E-mail: Password: \n");
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);  // restored
  ::close(master);
  ::close(slave);
}

TEST(FdReader, PipeReadsLinesWithoutTakingMore) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Eight bytes with no final newline; closing the write end lets the last read see end of input.
  ASSERT_EQ(::write(fds[1], "one\r\ntwo", 8), 8);
  ::close(fds[1]);
  FdReader in(fds[0]);
  bool hidden = true;
  // A pipe is not a terminal, so the secret read falls back to ReadLine and reports hidden as
  // false.
  EXPECT_EQ(in.ReadSecretLine(&hidden), "one");
  EXPECT_FALSE(hidden);
  EXPECT_EQ(in.ReadLine(), "two");
  EXPECT_EQ(in.ReadLine(), std::nullopt);
  ::close(fds[0]);
}

}  // namespace
}  // namespace vekplane::commands
