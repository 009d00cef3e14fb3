#include "commands/io.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

std::optional<std::string> FdReader::ReadSecretLine(bool* hidden) {
  *hidden = false;
  termios old{};
  if (!::isatty(fd_) || ::tcgetattr(fd_, &old) != 0) return ReadLine();
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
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
