#ifndef VEKPLANE_COMMANDS_IO_H_
#define VEKPLANE_COMMANDS_IO_H_

// The output and input of the console commands. Every command formats each
// line whole and hands it to Writer::Write once, so that a writer that
// prefixes lines (the scheduler's) or several jobs sharing one output never
// see half a line.
//
//   commands::FileWriter out(stdout);
//   out.Write(fmt::format("Admin {} is ready.\n", email));
//
// Thread-safety: FileWriter and StringWriter may be written from many
// threads at once; each Write reaches the underlying output whole.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vekplane::commands {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the chunk; errors of the underlying output are dropped.
  virtual void Write(std::string_view chunk) = 0;
};

// Writes to a stdio stream and flushes after every chunk: standard output is
// a pipe under a service manager, and a job's line must leave at once.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view chunk) override;

 private:
  std::FILE* f_;
  std::mutex mu_;  // keeps concurrent chunks from interleaving
};

// Collects everything written (tests, and option messages gathered first).
class StringWriter final : public Writer {
 public:
  void Write(std::string_view chunk) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // One line without its newline ("\r\n" too); what is left when the input
  // ends without one; nothing when the input is exhausted or fails.
  virtual std::optional<std::string> ReadLine() = 0;
  // ReadLine with the terminal's echo off, when the input is a terminal.
  // Returns whether echo was turned off (the caller then ends the line on
  // its output, since the typed newline was not shown). The terminal's mode
  // is put back on every way out, also when SIGINT, SIGQUIT, SIGHUP or
  // SIGTERM ends the process at the prompt. Main thread only (it changes
  // signal dispositions for the time of the read).
  virtual std::optional<std::string> ReadSecretLine(bool* hidden) {
    *hidden = false;
    return ReadLine();
  }
};

// Reads a file descriptor (standard input) byte-wise through a buffer, so
// that nothing past the line is consumed from a pipe that others share.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::optional<std::string> ReadLine() override;
  std::optional<std::string> ReadSecretLine(bool* hidden) override;

 private:
  int fd_;
};

// A fixed text; StringReader("") is the empty input.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> ReadLine() override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace vekplane::commands

#endif  // VEKPLANE_COMMANDS_IO_H_
