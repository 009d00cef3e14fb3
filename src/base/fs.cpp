/*
 * Gives two read-only file sources the same calls: EmbeddedFS over an in-memory array of path and
 * data entries, and DirFS over a folder on disk. Both report a missing file with the same "file
 * does not exist" message, which names the requested path. Both list files as slash-separated
 * paths relative to their root.
 */
#include "base/fs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/text.h"

namespace vekplane::base {

namespace {
Error NotExist(std::string_view path) {
  return Error("open " + std::string(path) + ": file does not exist");
}
// A path is under dir only when dir is followed by '/'. With dir "db", "db/a.sql" qualifies but
// "db" and "dbx/a" do not; an empty dir takes every path.
bool UnderDir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}
std::string_view StripSlashes(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  return dir;
}
}  // namespace

const EmbeddedFile* EmbeddedFS::Lookup(std::string_view path) const {
  const EmbeddedFile* end = files_ + n_;
  // Binary search: files_ must be sorted by path, ascending, or files that exist can be missed.
  const EmbeddedFile* it = std::lower_bound(
      files_, end, path, [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return (it != end && it->path == path) ? it : nullptr;
}

Result<std::string> EmbeddedFS::ReadFile(std::string_view path) const {
  const EmbeddedFile* f = Lookup(path);
  if (!f) return NotExist(path);
  return std::string(f->data);
}

bool EmbeddedFS::Exists(std::string_view path) const { return Lookup(path) != nullptr; }

std::string_view EmbeddedFS::Data(std::string_view path) const {
  const EmbeddedFile* f = Lookup(path);
  // A missing file and an empty one both give an empty view.
  return f ? f->data : std::string_view();
}

std::vector<std::string> EmbeddedFS::List(std::string_view dir) const {
  // Strips slashes at both ends, so "/db/" and "db" list the same files.
  dir = StripSlashes(dir);
  std::vector<std::string> out;
  for (size_t i = 0; i < n_; ++i) {
    if (!files_[i].path.empty() && UnderDir(files_[i].path, dir)) {
      out.emplace_back(files_[i].path);
    }
  }
  return out;
}

std::string DirFS::Resolve(std::string_view path) const {
  // The path is cleaned as a rooted path before root_ is put in front; one that cleans to "/"
  // names root_ itself.
  std::string clean = base::CleanPath("/" + std::string(path));
  if (clean == "/") return root_;
  return root_ + clean;
}

Result<std::string> DirFS::ReadFile(std::string_view path) const {
  std::string full = Resolve(path);
  std::error_code ec;
  // Folders and other entries that are not regular files count as missing.
  if (!std::filesystem::is_regular_file(full, ec)) return NotExist(path);
  std::ifstream in(full, std::ios::binary);
  if (!in) return NotExist(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool DirFS::Exists(std::string_view path) const {
  std::error_code ec;
  return std::filesystem::is_regular_file(Resolve(path), ec);
}

std::vector<std::string> DirFS::List(std::string_view dir) const {
  dir = StripSlashes(dir);
  std::vector<std::string> out;
  std::error_code ec;
  std::string base = Resolve(dir);
  // An error, such as a missing folder, stops the walk and returns what was found so far, possibly
  // nothing.
  std::filesystem::recursive_directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = std::filesystem::relative(it->path(), root_, ec).generic_string();
    out.push_back(rel);
  }
  // Sorted so that the order does not depend on the directory walk.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vekplane::base
