/*
 * Reads a multipart/form-data body part by part and builds a MultipartForm, keeping small values
 * in memory and moving large files to temporary files. MultipartReader buffers httpd::Body.
 * NextPart skips what is left of the current part, finds the next boundary line and parses the
 * part's headers; Read then returns the part's bytes up to the following boundary.
 * ReadMultipartForm drives the reader, charges names, headers, values and in-memory file bytes to
 * memory budgets, caps the number of parts, and on any error removes the files held by TempFiles.
 */
#include "httpx/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "httpx/media_type.h"

namespace vekplane::httpx {

namespace {

// Size of each body read and of the stack buffers used to drain or copy parts.
constexpr size_t kReadChunk = 32 << 10;
// Longest line accepted between parts (boundary lines, preamble).
constexpr size_t kMaxLine = 64 << 10;
// Counted by ReadMultipartForm for every part, including parts skipped for having no form name.
constexpr int kMaxParts = 1000;
// Per-field bookkeeping charged to the memory budget, as the platform's
// parser does, so that many tiny fields cannot pass the budget for free.
constexpr int64_t kMapEntryOverhead = 200;
constexpr int64_t kFileHeaderSize = 100;

// Skips only spaces and tabs, so a trailing line ending survives to be compared with nl_.
std::string_view SkipLWSP(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Error TooLarge() { return Error("multipart: message too large"); }

// -1: not a boundary; 0: more bytes are needed to tell; +1: a boundary.
int MatchAfterPrefix(std::string_view buf, std::string_view prefix, bool eof) {
  // When buf is exactly the prefix, only end of input settles the case: a body that ends right
  // after the boundary counts as one.
  if (buf.size() == prefix.size()) return eof ? +1 : 0;
  char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  // One '-' may start the closing "--", so one more byte decides. With prefix "\r\n--b",
  // "\r\n--b-x" gives -1 and "\r\n--b--" gives +1.
  if (c == '-') {
    if (buf.size() == prefix.size() + 1) return eof ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

// Returns empty when the disposition does not parse, is not form-data or has no name;
// ReadMultipartForm then skips the part.
std::string FormName(const base::Header& h) {
  Result<MediaType> d = ParseMediaType(h.Get("Content-Disposition"));
  if (!d.ok() || d->Type != "form-data") return std::string();
  auto it = d->Params.find("name");
  return it == d->Params.end() ? std::string() : it->second;
}

// Any disposition type is accepted here, and only the last path segment is kept, so "a/b/c.txt"
// gives "c.txt".
std::string FileName(const base::Header& h) {
  Result<MediaType> d = ParseMediaType(h.Get("Content-Disposition"));
  if (!d.ok()) return std::string();
  auto it = d->Params.find("filename");
  if (it == d->Params.end() || it->second.empty()) return std::string();
  return BaseName(it->second);
}

// The sum of the name and value lengths, without separators, used as the header's memory cost.
int64_t HeaderSize(const base::Header& h) {
  int64_t n = 0;
  for (const auto& f : h) n += static_cast<int64_t>(f.name.size() + f.value.size());
  return n;
}

// Reads up to `limit` bytes of the current part into `out`.
Error ReadPart(MultipartReader& r, size_t limit, std::string* out) {
  char buf[kReadChunk];
  // Stops at `limit` bytes in total. A caller passing its budget plus one learns the part exceeded
  // the budget when out->size() reaches the limit.
  while (out->size() < limit) {
    Result<size_t> n = r.Read(buf, std::min(sizeof buf, limit - out->size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out->append(buf, *n);
  }
  return Error();
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried, and a short write advances data and loops.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("write " + path + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

// Trailing slashes are dropped first, so "a/b/" gives "b"; an all-slash path gives "/" and an
// empty one gives ".".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

// nl_dash_boundary_ starts as CRLF plus the dash boundary and may be switched to a bare LF by
// IsBoundaryLine.
MultipartReader::MultipartReader(httpd::Body& body, std::string_view boundary)
    : body_(body), dash_boundary_("--" + std::string(boundary)), nl_dash_boundary_("\r\n" + dash_boundary_) {}

Error MultipartReader::Fill() {
  // Once the consumed prefix is at least half the buffer it is erased and pos_ rebased, so the
  // buffer does not keep growing over a long body.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  // The buffer grows by a full chunk and then shrinks to the bytes actually read; a read error
  // restores the old size, and a zero-byte read sets eof_.
  buf_.resize(old + kReadChunk);
  Result<size_t> n = body_.Read(buf_.data() + old, kReadChunk);
  if (!n.ok()) {
    buf_.resize(old);
    return n.error();
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return Error();
}

// Returns the next line with its LF, or an error if it would exceed max. scanned lets the search
// resume after data already searched. At EOF it returns the rest without an LF, which may be
// empty.
Result<std::string> MultipartReader::ReadLine(size_t max) {
  size_t scanned = 0;
  while (true) {
    std::string_view data(buf_.data() + pos_, buf_.size() - pos_);
    size_t nl = data.find('\n', scanned);
    if (nl != std::string_view::npos) {
      if (nl + 1 > max) return Error("multipart: line too long");
      std::string line(data.substr(0, nl + 1));
      pos_ += nl + 1;
      return line;
    }
    // Checked before each Fill, so a line with no LF cannot grow the buffer beyond max plus one
    // chunk.
    if (data.size() > max) return Error("multipart: line too long");
    if (eof_) {
      std::string line(data);
      pos_ = buf_.size();
      return line;  // without "\n": the body ended
    }
    scanned = data.size();
    VEK_RETURN_IF_ERROR(Fill());
  }
}

// The line ending can switch to a bare LF only while parts_read_ is 0. After that a boundary line
// must end with nl_ exactly, though spaces or tabs may come before it.
bool MultipartReader::IsBoundaryLine(std::string_view line) {
  if (!StartsWith(line, dash_boundary_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size()));
  // Some clients end lines with a bare "\n"; the first boundary line says so.
  if (parts_read_ == 0 && rest == "\n") {
    nl_ = "\n";
    nl_dash_boundary_ = "\n" + dash_boundary_;
  }
  return rest == nl_;
}

// The closing boundary may end the body with no line ending at all.
bool MultipartReader::IsFinalBoundary(std::string_view line) const {
  if (!StartsWith(line, dash_boundary_ + "--")) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

// Returns false at the closing boundary, or true with *header replaced for a new part.
Result<bool> MultipartReader::NextPart(base::Header* header) {
  // Draining the unread bytes through Read leaves pos_ at the line ending before the next
  // boundary.
  if (in_part_) {
    char scratch[kReadChunk];
    while (true) {
      VEK_TRY(size_t n, Read(scratch, sizeof scratch));
      if (n == 0) break;
    }
  }
  in_part_ = false;
  bool expect_new_part = false;
  while (true) {
    VEK_TRY(std::string line, ReadLine(kMaxLine));
    // A line without an LF means the body ended, and only a closing boundary is accepted then.
    bool ended = line.empty() || line.back() != '\n';
    if (ended) {
      if (IsFinalBoundary(line)) return false;
      return Error("multipart: NextPart: EOF");
    }
    if (IsBoundaryLine(line)) break;
    if (IsFinalBoundary(line)) return false;
    if (expect_new_part) return Error("multipart: expecting a new Part; got line " + base::Quote(line));
    // Lines before the first boundary are preamble. Later, Read stops before the CRLF that
    // precedes a boundary, so that CRLF arrives here as a line equal to nl_; after it only a
    // boundary may follow.
    if (parts_read_ == 0) continue;  // the preamble
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    return Error("multipart: unexpected line in Next(): " + base::Quote(line));
  }
  ++parts_read_;

  // The part's header section, up to an empty line.
  std::vector<base::Header::Field> fields;
  while (true) {
    // header_bytes_left_ is never reset here, so it bounds the header text of all parts together,
    // and each line may be at most what remains.
    if (header_bytes_left_ <= 0) return TooLarge();
    VEK_TRY(std::string line, ReadLine(static_cast<size_t>(header_bytes_left_)));
    header_bytes_left_ -= static_cast<int64_t>(line.size());
    if (line.empty() || line.back() != '\n') return Error("multipart: NextPart: unexpected EOF");
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // A line starting with a space or tab continues the previous field's value, joined with one
    // space.
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded line continues the previous field's value.
      if (fields.empty()) return Error("malformed MIME header initial line: " + base::Quote(line));
      fields.back().value += " " + std::string(base::TrimSpace(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return Error("malformed MIME header line: " + base::Quote(line));
    std::string_view name(line.data(), colon);
    for (char c : name) {
      auto u = static_cast<unsigned char>(c);
      // Field names must be printable ASCII other than space and the listed separators.
      if (u <= 0x20 || u >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
        return Error("malformed MIME header line: " + base::Quote(line));
      }
    }
    // headers_left_ also spans the whole reader, and folded lines do not count against it.
    if (--headers_left_ < 0) return TooLarge();
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.push_back(base::Header::Field{std::string(name), std::string(value)});
  }
  *header = base::Header();
  for (const auto& f : fields) header->Add(f.name, f.value);
  in_part_ = true;
  // Resets the state Read uses, so the new part starts unread and not ended.
  part_done_ = false;
  part_read_ = 0;
  return true;
}

// Returns only bytes certain to come before the boundary, holding back a tail that might begin
// "\r\n--boundary" until more data arrives. Once the part has ended it returns 0 on every call.
Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (!in_part_ || part_done_ || n == 0) return size_t{0};
  while (true) {
    std::string_view buf(buf_.data() + pos_, buf_.size() - pos_);
    // How many bytes of `buf` belong to the part for sure, and whether the
    // part ends right after them.
    size_t avail = 0;
    bool end = false;
    bool decided = false;
    // Only at the very start of a part can the boundary appear without a preceding line ending,
    // which is the case for a part with no body.
    if (part_read_ == 0) {
      // An empty part: the boundary follows its header at once.
      if (StartsWith(buf, dash_boundary_)) {
        int m = MatchAfterPrefix(buf, dash_boundary_, eof_);
        // The text only looked like a boundary, such as "--bx", so the boundary text is released
        // as data.
        if (m == -1) avail = dash_boundary_.size(), decided = true;
        if (m == +1) end = true, decided = true;
        if (m == 0) decided = true;
      } else if (StartsWith(dash_boundary_, buf)) {
        decided = true;
      }
    }
    if (!decided) {
      size_t i = buf.find(nl_dash_boundary_);
      if (i != std::string_view::npos) {
        int m = MatchAfterPrefix(buf.substr(i), nl_dash_boundary_, eof_);
        // A false match such as "\r\n--bx" releases data through the end of the match so the
        // search moves past it. A true match stops before the CRLF, which NextPart then reads as a
        // blank line.
        avail = m == -1 ? i + nl_dash_boundary_.size() : i;
        end = m == +1;
      } else if (StartsWith(nl_dash_boundary_, buf)) {
        avail = 0;
      } else {
        // Only the tail from the last occurrence of the first boundary byte can be a partial
        // match. With boundary "\r\n--b", the buffer "abc\r\n-" releases "abc".
        size_t last = buf.rfind(nl_dash_boundary_[0]);
        if (last != std::string_view::npos && StartsWith(nl_dash_boundary_, buf.substr(last))) {
          avail = last;
        } else {
          avail = buf.size();
        }
      }
    }
    // At most n bytes are copied, and the rest stays buffered for the next call.
    if (avail > 0) {
      size_t k = std::min(avail, n);
      std::memcpy(out, buf.data(), k);
      pos_ += k;
      part_read_ += static_cast<int64_t>(k);
      return k;
    }
    if (end) {
      part_done_ = true;
      return size_t{0};
    }
    // Needing more data at EOF means the boundary never came.
    if (eof_) return Error("unexpected EOF");
    VEK_RETURN_IF_ERROR(Fill());
  }
}

// mkstemp creates a unique file readable and writable only by its owner, under the system temp
// directory or /tmp when that lookup fails. The path is recorded so RemoveAll can unlink it.
Result<int> TempFiles::Create(std::string* path) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / "multipart-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());  // 0600
  if (fd < 0) return Error("open " + tmpl + ": " + std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  paths_.push_back(tmpl);
  *path = tmpl;
  return fd;
}

// Unlink results are ignored and the list is cleared, so a second call does nothing.
void TempFiles::RemoveAll() {
  for (const std::string& p : paths_) ::unlink(p.c_str());
  paths_.clear();
}

Result<MultipartForm> ReadMultipartForm(httpd::Body& body, std::string_view boundary, int64_t max_memory,
                                        TempFiles* temp) {
  MultipartReader reader(body, boundary);
  MultipartForm form;
  // memory_left adds 10 MiB over max_memory for names, headers, non-file values and per-entry
  // overhead. file_memory_left caps the file bytes kept in memory, and those bytes count against
  // memory_left as well.
  int64_t memory_left = max_memory + (10 << 20);  // fields, headers, overhead
  int64_t file_memory_left = max_memory;          // file bytes kept in memory
  int parts_left = kMaxParts;
  // temp->RemoveAll removes every file temp holds, including files created by an earlier use of
  // the same TempFiles.
  auto fail = [&](Error err) -> Result<MultipartForm> {
    temp->RemoveAll();
    return err;
  };
  while (true) {
    base::Header header;
    Result<bool> more = reader.NextPart(&header);
    if (!more.ok()) return fail(more.error());
    if (!*more) break;
    // This is counted before the name check, so nameless parts also use up the 1000-part
    // allowance.
    if (parts_left-- <= 0) return fail(TooLarge());
    if (HeaderSize(header) > memory_left) return fail(TooLarge());

    std::string name = FormName(header);
    // A part without a form name is skipped, and the next NextPart drains its body.
    if (name.empty()) continue;
    std::string filename = FileName(header);
    memory_left -= static_cast<int64_t>(name.size()) + kMapEntryOverhead;
    if (memory_left < 0) return fail(TooLarge());

    std::string data;
    if (filename.empty()) {
      // Reading one byte past the budget is enough to detect overflow. With 5 bytes left, a 6-byte
      // value reads 6, leaves -1 and fails.
      if (Error err = ReadPart(reader, static_cast<size_t>(memory_left) + 1, &data)) return fail(err);
      memory_left -= static_cast<int64_t>(data.size());
      if (memory_left < 0) return fail(TooLarge());
      form.Value.Add(name, data);
      continue;
    }

    memory_left -= HeaderSize(header) + kMapEntryOverhead + kFileHeaderSize;
    if (memory_left < 0) return fail(TooLarge());
    // Reading more than file_memory_left means the file goes to disk, starting with the bytes
    // already read.
    if (Error err = ReadPart(reader, static_cast<size_t>(file_memory_left) + 1, &data)) return fail(err);
    UploadedFile file;
    if (static_cast<int64_t>(data.size()) > file_memory_left) {
      std::string path;
      Result<int> fd = temp->Create(&path);
      if (!fd.ok()) return fail(fd.error());
      int64_t size = static_cast<int64_t>(data.size());
      Error err = WriteAll(*fd, data, path);
      // The rest of the file is streamed in chunks, so no more than one extra chunk is held beyond
      // the first read.
      char buf[kReadChunk];
      while (!err) {
        Result<size_t> n = reader.Read(buf, sizeof buf);
        if (!n.ok()) {
          err = n.error();
        } else if (*n == 0) {
          break;
        } else {
          err = WriteAll(*fd, std::string_view(buf, *n), path);
          size += static_cast<int64_t>(*n);
        }
      }
      // The descriptor is always closed, and a close error is reported only when nothing failed
      // earlier.
      if (::close(*fd) != 0 && !err) err = Error("close " + path + ": " + std::strerror(errno));
      if (err) return fail(err);
      file = UploadedFile::OnDisk(std::move(filename), std::move(header), size, std::move(path));
    } else {
      // An in-memory file counts against both budgets.
      file_memory_left -= static_cast<int64_t>(data.size());
      memory_left -= static_cast<int64_t>(data.size());
      file = UploadedFile::InMemory(std::move(filename), std::move(header), std::move(data));
    }
    // File keeps names in first-seen order, and files sharing a name are appended to that name's
    // list.
    auto it = std::find_if(form.File.begin(), form.File.end(), [&](const auto& e) { return e.first == name; });
    if (it == form.File.end()) {
      form.File.emplace_back(name, std::vector<UploadedFile>{std::move(file)});
    } else {
      it->second.push_back(std::move(file));
    }
  }
  return form;
}

}  // namespace vekplane::httpx
