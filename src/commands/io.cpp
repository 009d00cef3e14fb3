#include "commands/io.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace vekplane::commands {

void FileWriter::Write(std::string_view chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(chunk.data(), 1, chunk.size(), f_);
  std::fflush(f_);
}

void StringWriter::Write(std::string_view chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(chunk);
}

std::string StringWriter::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

namespace {

std::optional<std::string> StripLineEnd(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> FdReader::ReadLine() {
  std::string line;
  bool any = false;
  char c;
  for (;;) {
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!any) return std::nullopt;
  return StripLineEnd(std::move(line));
}

namespace {

// The terminal mode to put back when a signal ends the process while echo
// is off. Written before the handlers are installed, read only by them.
int g_echo_fd = -1;
termios g_echo_mode{};

// The signals that end a process reading at a prompt (Ctrl-C, Ctrl-\, a
// closed terminal, kill).
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Puts the terminal mode back and lets the signal do what it would have done:
// the disposition was reset on entry (SA_RESETHAND), and the signal raised
// here is delivered once the handler returns.
void RestoreEchoAndRaise(int sig) {
  int saved_errno = errno;
  ::tcsetattr(g_echo_fd, TCSANOW, &g_echo_mode);
  ::raise(sig);
  errno = saved_errno;
}

// Installs RestoreEchoAndRaise for the ending signals while it lives, except
// for a signal that is ignored (under nohup, say), which stays ignored.
class EchoGuard {
 public:
  EchoGuard(int fd, const termios& mode) {
    g_echo_fd = fd;
    g_echo_mode = mode;
    struct sigaction restore {};
    restore.sa_handler = RestoreEchoAndRaise;
    sigemptyset(&restore.sa_mask);
    restore.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      installed_[i] = ::sigaction(kEndingSignals[i], nullptr, &previous_[i]) == 0 &&
                      previous_[i].sa_handler != SIG_IGN &&
                      ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
    }
  }
  ~EchoGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool installed_[std::size(kEndingSignals)] = {};
};

}  // namespace

std::optional<std::string> FdReader::ReadSecretLine(bool* hidden) {
  *hidden = false;
  termios old{};
  if (!::isatty(fd_) || ::tcgetattr(fd_, &old) != 0) return ReadLine();
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Installed before echo goes off: a signal from here on puts it back.
  EchoGuard guard(fd_, old);
  if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return ReadLine();
  *hidden = true;
  std::optional<std::string> line = ReadLine();
  ::tcsetattr(fd_, TCSAFLUSH, &old);
  return line;
}

std::optional<std::string> StringReader::ReadLine() {
  if (pos_ >= text_.size()) return std::nullopt;
  size_t nl = text_.find('\n', pos_);
  std::string line;
  if (nl == std::string::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
  }
  return StripLineEnd(std::move(line));
}

}  // namespace vekplane::commands
