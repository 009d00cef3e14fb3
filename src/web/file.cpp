/*
 * Serves one body, from disk or from embedded bytes, with HTTP conditional requests and byte
 * ranges. ServeFile and ServeEmbedded wrap their bytes in a Content (FileContent reads with pread,
 * BytesContent reads a view) and call ServeContent. ServeContent sets Last-Modified, runs
 * CheckPreconditions to settle 304 or 412 and which Range still applies, and picks the content
 * type. It then turns the Range into ByteRanges with ParseRange and writes the whole body, one
 * slice, or a multipart/byteranges body. The header parsers are pure functions over string views;
 * the only shared state is ServeEmbedded's ETag cache, guarded by its mutex.
 */
#include "web/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/text.h"
#include "httpx/sniff.h"
#include "models/user.h"
#include "support/random.h"

namespace vekplane::web {

Result<std::string> BytesContent::ReadAt(int64_t offset, size_t n) const {
  // An offset equal to the size gives an empty read, as does a negative or larger one. substr
  // clamps n to what remains: 10 bytes, offset 8, n 5 gives 2 bytes.
  if (offset < 0 || static_cast<size_t>(offset) > data_.size()) return std::string();
  return std::string(data_.substr(static_cast<size_t>(offset), n));
}

namespace {

// A file on disk read with pread, so ranges never read what they skip.
class FileContent : public Content {
 public:
  // Takes ownership of fd, which the destructor closes; once this object exists, the caller must
  // not close fd itself.
  FileContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  // Loops because pread may return fewer bytes than asked. EINTR is retried, end of file stops
  // early, and the buffer shrinks to what was read, so a file that shrank after fstat gives a
  // short string, not an error.
  Result<std::string> ReadAt(int64_t offset, size_t n) const override {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd_, buf.data() + got, n - got, offset + static_cast<int64_t>(got));
      if (k < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("read: ") + std::strerror(errno));
      }
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    buf.resize(got);
    return buf;
  }

 private:
  int fd_;
  int64_t size_;
};

// Only space and tab count as blanks, the optional whitespace of header lists.
std::string_view TrimHTTP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An entity tag at the start of s (after blanks): the tag and what follows;
// an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimHTTP(s);
  size_t start = 0;
  // A weak prefix stays in the returned tag: `W/"x", "y"` gives the tag `W/"x"` and the rest `,
  // "y"`.
  if (s.substr(0, 2) == "W/") start = 2;
  // An opening quote and at least one more byte must follow any W/ prefix. The size test also
  // keeps s[start] from being read on a bare "W/".
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Tag bytes are '!', '#' through '~', and any byte from 0x80 up; a space, control byte or DEL
    // ends the scan with no tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  // A tag that is never closed counts as no tag.
  return {{}, {}};
}

// Strong comparison: the tags must be byte-equal and start with a quote, so a W/ tag never
// matches, and neither does an empty etag.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}
// Weak comparison ignores W/ on either side, so W/"a" matches "a".
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// kNone means the header was absent or decided nothing, so the next header in order is consulted.
enum class Cond { kNone, kTrue, kFalse };

// Walks a list of entity tags: `match` tells whether one tag satisfies.
template <class F>
Cond WalkTags(std::string_view list, Cond onStar, Cond onMatch, Cond otherwise, F match) {
  while (true) {
    list = TrimHTTP(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onStar;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return otherwise;
}

bool IsGetOrHead(const httpd::Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// A 304 has no body, so the headers describing one are removed. Last-Modified is dropped only when
// an ETag remains as the validator.
void WriteNotModified(httpd::ResponseWriter& w) {
  base::Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Requires exactly n ASCII digits, else *ok goes false. *ok is only ever cleared, never set, so
// several calls can share one flag and test it once.
int ParseDigits(std::string_view s, size_t n, bool* ok) {
  if (s.size() != n) {
    *ok = false;
    return 0;
  }
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Names are three letters and case-sensitive; anything else gives 0, which BuildTime rejects.
int MonthOf(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i + 1;
  return 0;
}

// The clock must be "hh:mm:ss" and the day must fit base::DaysInMonth, so 29 Feb passes only in a
// leap year; seconds may be 60.
std::optional<Time> BuildTime(int64_t year, int month, int day, std::string_view clock) {
  bool ok = true;
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  int hh = ParseDigits(clock.substr(0, 2), 2, &ok);
  int mm = ParseDigits(clock.substr(3, 2), 2, &ok);
  int ss = ParseDigits(clock.substr(6, 2), 2, &ok);
  if (!ok || month == 0 || day < 1 || day > base::DaysInMonth(year, month) || hh > 23 || mm > 59 ||
      ss > 60)
    return std::nullopt;
  base::Civil c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hh;
  c.minute = mm;
  c.second = ss;
  return Time::FromCivil(c);
}

}  // namespace

std::optional<Time> ParseHTTPDate(std::string_view s) {
  // Splitting on single spaces leaves empty fields. The first two forms therefore need exact
  // single spacing, and the asctime form's padded day parses only after the empties are dropped
  // below.
  std::vector<std::string> f = base::Split(s, " ");
  bool ok = true;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0][3] == ',' && f[5] == "GMT") {
    int day = ParseDigits(f[1], 2, &ok);
    int year = ParseDigits(f[3], 4, &ok);
    if (!ok) return std::nullopt;
    return BuildTime(year, MonthOf(f[2]), day, f[4]);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (f.size() == 4 && !f[0].empty() && f[0].back() == ',' && f[3] == "GMT" &&
      f[1].size() == 9 && f[1][2] == '-' && f[1][6] == '-') {
    int day = ParseDigits(f[1].substr(0, 2), 2, &ok);
    int yy = ParseDigits(f[1].substr(7, 2), 2, &ok);
    if (!ok) return std::nullopt;
    // Two-digit years below 69 are 20xx and the rest 19xx: "06-Nov-94" is 1994, "06-Nov-05" is
    // 2005.
    return BuildTime(yy < 69 ? 2000 + yy : 1900 + yy, MonthOf(f[1].substr(3, 3)), day, f[2]);
  }
  // asctime: "Sun Nov  6 08:49:37 1994" (the day padded with a blank)
  std::vector<std::string> g;
  for (std::string& x : f)
    if (!x.empty()) g.push_back(std::move(x));
  // The asctime day may be one or two digits, since its padding blank has already been dropped.
  if (g.size() == 5 && g[0].size() == 3 && (g[2].size() == 1 || g[2].size() == 2)) {
    int day = ParseDigits(g[2], g[2].size(), &ok);
    int year = ParseDigits(g[4], 4, &ok);
    if (!ok) return std::nullopt;
    return BuildTime(year, MonthOf(g[1]), day, g[3]);
  }
  return std::nullopt;
}

RangeError ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  // No Range header gives no ranges and no error, which ServeContent answers with the whole body.
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  bool noOverlap = false;
  // Each comma-separated spec is trimmed and blank ones skipped; one malformed spec clears what
  // was gathered and fails the whole header.
  for (const std::string& item : base::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = TrimHTTP(item);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) {
      out->clear();
      return RangeError::kInvalid;
    }
    std::string_view start = TrimHTTP(ra.substr(0, dash));
    std::string_view end = TrimHTTP(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // A suffix range: the last N bytes.
      if (end.empty() || end[0] == '-') {
        out->clear();
        return RangeError::kInvalid;
      }
      Result<int64_t> n = base::ParseInt(end);
      if (!n.ok() || *n < 0) {
        out->clear();
        return RangeError::kInvalid;
      }
      // "bytes=-500" of a 10000-byte file gives start 9500, length 500; a suffix longer than the
      // file covers all of it: "-20" of 10 bytes gives 0-9.
      int64_t i = std::min(*n, size);
      if (i == 0) {
        // A suffix of no bytes selects nothing (RFC 9110: only a non-zero
        // suffix length is satisfiable); answering it as a range would send
        // the impossible "bytes N-(N-1)/N".
        noOverlap = true;
        continue;
      }
      r.start = size - i;
      r.length = size - r.start;
    } else {
      Result<int64_t> i = base::ParseInt(start);
      if (!i.ok() || *i < 0) {
        out->clear();
        return RangeError::kInvalid;
      }
      // A start at or past the end is skipped, not an error; it matters only when no other spec is
      // usable.
      if (*i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        Result<int64_t> e = base::ParseInt(end);
        // An end before the start is invalid. An end past the file is cut to its last byte:
        // "bytes=5-99" of 10 bytes gives start 5, length 5.
        if (!e.ok() || r.start > *e) {
          out->clear();
          return RangeError::kInvalid;
        }
        int64_t last = std::min(*e, size - 1);
        r.length = last - r.start + 1;
      }
    }
    out->push_back(r);
  }
  // kNoOverlap needs every usable spec to fall outside; "bytes=50-,0-4" of 10 bytes still serves
  // 0-4.
  if (noOverlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

int CheckPreconditions(const httpd::Request& r, std::string_view etag,
                       std::optional<Time> modtime, std::string* range_header) {
  // Cleared first, so an early 304 or 412 leaves no Range behind.
  range_header->clear();
  Cond ch = Cond::kNone;
  std::string im = r.Header.Get("If-Match");
  // If-Match takes precedence; If-Unmodified-Since is consulted only without it, and only when
  // there is a modification time.
  if (!im.empty()) {
    ch = WalkTags(im, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                  [&](std::string_view tag) { return StrongMatch(tag, etag); });
  } else {
    std::string ius = r.Header.Get("If-Unmodified-Since");
    if (!ius.empty() && modtime) {
      // Times compare at whole seconds because HTTP dates carry none smaller; an unparseable date
      // decides nothing.
      if (std::optional<Time> t = ParseHTTPDate(ius))
        ch = modtime->TruncateToSecond() <= *t ? Cond::kTrue : Cond::kFalse;
    }
  }
  if (ch == Cond::kFalse) return 412;

  std::string inm = r.Header.Get("If-None-Match");
  Cond none = Cond::kNone;
  if (!inm.empty()) {
    none = WalkTags(inm, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                    [&](std::string_view tag) { return WeakMatch(tag, etag); });
  }
  // A match or '*' in If-None-Match gives 304 for GET and HEAD, and 412 for other methods.
  if (none == Cond::kFalse) return IsGetOrHead(r) ? 304 : 412;
  // WalkTags never returns kNone, so If-Modified-Since counts only when If-None-Match is absent,
  // and only for GET and HEAD.
  if (none == Cond::kNone && IsGetOrHead(r) && modtime) {
    std::string ims = r.Header.Get("If-Modified-Since");
    if (!ims.empty()) {
      std::optional<Time> t = ParseHTTPDate(ims);
      // A file modified at 10:00:00.7 against If-Modified-Since 10:00:00 gives 304, since the
      // fraction is cut before comparing.
      if (t && modtime->TruncateToSecond() <= *t) return 304;
    }
  }

  std::string range = r.Header.Get("Range");
  // If-Range is checked only for GET and HEAD; for other methods the Range header is handed back
  // unchecked.
  if (!range.empty() && IsGetOrHead(r)) {
    std::string ir = r.Header.Get("If-Range");
    if (!ir.empty()) {
      bool keep = false;
      // If-Range holds either a tag, compared strongly, or a date that must equal the modification
      // time to the second; anything else drops the Range, so the whole body is sent.
      auto [tag, rest] = ScanETag(ir);
      if (!tag.empty()) {
        keep = StrongMatch(tag, etag);
      } else if (modtime) {
        std::optional<Time> t = ParseHTTPDate(ir);
        keep = t && t->Unix() == modtime->Unix();
      }
      if (!keep) range.clear();
    }
  }
  *range_header = std::move(range);
  return 0;
}

// Only the last dot of the last path component counts, and the extension is lowercased:
// "A/Logo.PNG" looks up ".png".
std::string_view TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = base::ToLowerASCII(name.substr(dot));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m3u", "audio/x-mpegurl"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ts", "video/mp2t"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view() : it->second;
}

std::string DetectContentType(std::string_view head) {
  // Only the first kSniffLen bytes count. Image signatures are tried before the scan for binary
  // bytes, and an empty head reads as text.
  head = head.substr(0, httpx::kSniffLen);
  std::string_view image = httpx::SniffImageType(head);
  if (!image.empty()) return std::string(image);
  // Text when no byte is one that text never holds (the sniffing standard's
  // binary data bytes).
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void PlainError(httpd::ResponseWriter& w, int status, std::string_view text) {
  base::Header& h = w.Header();
  // A Content-Length already on the header is removed, since it would not describe this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void ServeContent(httpd::ResponseWriter& w, httpd::Request& r, std::string_view name,
                  std::optional<Time> modtime, const Content& content) {
  base::Header& h = w.Header();
  // A Unix time of zero counts as no time: no Last-Modified and no date conditions.
  if (modtime && modtime->Unix() != 0) h.Set("Last-Modified", base::FormatHTTPDate(*modtime));
  else modtime.reset();
  std::string range;
  // The conditions compare the ETag set before the call, such as the one ServeEmbedded sets; a 412
  // is written with no body.
  if (int status = CheckPreconditions(r, h.Get("Etag"), modtime, &range)) {
    if (status == 304) WriteNotModified(w);
    else w.WriteHeader(status);
    return;
  }
  const int64_t size = content.Size();
  std::string ctype = h.Get("Content-Type");
  // A type the caller set is kept; the extension is tried before any bytes are read for sniffing.
  if (!h.Has("Content-Type")) {
    ctype = std::string(TypeByExtension(name));
    if (ctype.empty()) {
      Result<std::string> head = content.ReadAt(0, httpx::kSniffLen);
      if (!head.ok()) {
        PlainError(w, 500, head.error().Message());
        return;
      }
      ctype = DetectContentType(*head);
    }
    h.Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (ParseRange(range, size, &ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      if (size == 0) {
        // Some clients send a Range with every request; an empty file
        // simply has nothing to give.
        ranges.clear();
        break;
      }
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(w, 416, "invalid range: failed to overlap");
      return;
    case RangeError::kInvalid:
      PlainError(w, 416, "invalid range");
      return;
  }
  // Overlapping specs can add up past the size: "bytes=0-7,2-9" of 10 bytes sums to 16, so the
  // whole file goes out as 200.
  int64_t sum = 0;
  for (const ByteRange& br : ranges) sum += br.length;
  if (sum > size) ranges.clear();  // asking for more than the file: send it whole

  int code = 200;
  std::string multipart;
  int64_t sendStart = 0, sendSize = size;
  // "bytes=2-5" of 10 bytes gives 206 with Content-Range "bytes 2-5/10" and sends 4 bytes starting
  // at offset 2.
  if (ranges.size() == 1) {
    code = 206;
    sendStart = ranges[0].start;
    sendSize = ranges[0].length;
    h.Set("Content-Range", "bytes " + std::to_string(sendStart) + "-" +
                               std::to_string(sendStart + sendSize - 1) + "/" +
                               std::to_string(size));
  } else if (ranges.size() > 1) {
    code = 206;
    // Bounded by the file's size (the sum of the ranges is), so it is built
    // in memory.
    std::string boundary;
    for (unsigned char c : support::Random(30)) boundary += base::HexDigit(c);
    for (size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& br = ranges[i];
      Result<std::string> part = content.ReadAt(br.start, static_cast<size_t>(br.length));
      if (!part.ok()) {
        PlainError(w, 500, part.error().Message());
        return;
      }
      // Each part after the first begins with CRLF before its delimiter, and the closing delimiter
      // ends in "--". The Content-Length is that of the whole assembled body.
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: bytes " + std::to_string(br.start) + "-" +
                   std::to_string(br.start + br.length - 1) + "/" + std::to_string(size) + "\r\n";
      multipart += "Content-Type: " + ctype + "\r\n\r\n";
      multipart += *part;
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    sendSize = static_cast<int64_t>(multipart.size());
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD gets the same status and headers, including the Content-Length of the body it would have
  // received.
  if (r.Method == "HEAD") return;
  if (!multipart.empty()) {
    (void)w.Write(multipart);
    return;
  }
  // A single range or a whole file is read in 64 KiB chunks, so only one chunk is held in memory
  // at a time.
  constexpr size_t kChunk = 64 << 10;
  for (int64_t off = sendStart; off < sendStart + sendSize;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, sendStart + sendSize - off));
    Result<std::string> piece = content.ReadAt(off, n);
    if (!piece.ok() || piece->empty()) return;  // headers are gone; the client sees a short body
    // A true result from Write ends the copy.
    if (w.Write(*piece)) return;
    // The offset advances by what was actually read, since ReadAt may return less than n.
    off += static_cast<int64_t>(piece->size());
  }
}

void ServeFile(httpd::ResponseWriter& w, httpd::Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only EACCES becomes 403; every other open failure gives 404.
    PlainError(w, errno == EACCES ? 403 : 404, errno == EACCES ? "403 Forbidden" : "404 page not found");
    return;
  }
  struct stat st {};
  // Directories and other non-regular files are 404 too. fd is closed here because no FileContent
  // owns it yet.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    PlainError(w, 404, "404 page not found");
    return;
  }
  FileContent content(fd, static_cast<int64_t>(st.st_size));
  // The mtime keeps its nanoseconds; the conditions cut them to whole seconds.
  ServeContent(w, r, path, Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), content);
}

std::string ContentETag(std::string_view data) {
  // The first 32 characters of models::hashToken's output, wrapped in quotes, so the result is a
  // strong tag.
  return "\"" + models::hashToken(data).substr(0, 32) + "\"";
}

void ServeEmbedded(httpd::ResponseWriter& w, httpd::Request& r, const base::EmbeddedFS& fs,
                   std::string_view path) {
  if (!fs.Exists(path)) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  std::string_view data = fs.Data(path);
  // Embedded bytes never change while the process runs: one hash per file.
  static std::mutex mu;  // guards tags
  // Keyed by the address of the embedded bytes. The lock is released while hashing, so two first
  // requests may both hash, and the later emplace keeps the earlier entry.
  static std::map<const char*, std::string> tags;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = tags.find(data.data());
    if (it != tags.end()) tag = it->second;
  }
  if (tag.empty()) {
    tag = ContentETag(data);
    std::lock_guard<std::mutex> lock(mu);
    tags.emplace(data.data(), tag);
  }
  // A tag the caller has already set wins over the computed one.
  if (!w.Header().Has("Etag")) w.Header().Set("ETag", tag);
  BytesContent content(data);
  // With no modification time, the conditions rest on the ETag alone.
  ServeContent(w, r, path, std::nullopt, content);
}

}  // namespace vekplane::web
