#ifndef VEKPLANE_BASE_FS_H_
#define VEKPLANE_BASE_FS_H_

// A small read-only file system: the program's embedded files (views,
// migrations, public files, slates) are reached through FS, so tests can hand
// a folder on disk (DirFS) where the program uses the embedded table.
// Paths are relative, "/"-separated, without a leading "/". Thread-safe for
// reads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vekplane::base {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  // Compressed copies of `data` (gzip, brotli), where the build made them.
  std::string_view gzip{};
  std::string_view brotli{};
};

class FS {
 public:
  virtual ~FS() = default;
  // The bytes of a file; an error "open NAME: file does not exist" when absent.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
  // Whether a regular file exists at path.
  virtual bool Exists(std::string_view path) const = 0;
  // Every file path below `dir` ("" for the root), recursively, in byte order.
  virtual std::vector<std::string> List(std::string_view dir) const = 0;
};

// The table produced by vek_embed(); the data outlives the program.
class EmbeddedFS : public FS {
 public:
  EmbeddedFS() = default;
  EmbeddedFS(const EmbeddedFile* files, size_t n) : files_(files), n_(n) {}
  Result<std::string> ReadFile(std::string_view path) const override;
  bool Exists(std::string_view path) const override;
  std::vector<std::string> List(std::string_view dir) const override;
  // Zero-copy access to an embedded file's bytes; empty view when absent.
  std::string_view Data(std::string_view path) const;
  // The embedded entry of a file (with its compressed copies); null when absent.
  const EmbeddedFile* Find(std::string_view path) const { return Lookup(path); }

 private:
  const EmbeddedFile* Lookup(std::string_view path) const;
  const EmbeddedFile* files_ = nullptr;
  size_t n_ = 0;
};

// Files under a folder on disk.
class DirFS : public FS {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}
  Result<std::string> ReadFile(std::string_view path) const override;
  bool Exists(std::string_view path) const override;
  std::vector<std::string> List(std::string_view dir) const override;

 private:
  std::string Resolve(std::string_view path) const;  // empty when path escapes root
  std::string root_;
};

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_FS_H_
