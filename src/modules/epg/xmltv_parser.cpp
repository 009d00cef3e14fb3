#include "modules/epg/xmltv_parser.h"

#include <fcntl.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace vekplane::modules::epg {

namespace {

// The reader is fed through a buffer of this size.
constexpr size_t kReadBuffer = 4096;

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  char buf[128];
  return std::string(op) + " " + path + ": " + strerror_r(err, buf, sizeof buf);
}

// An open file descriptor, closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// ---- the first bytes: emptiness, encoding ----

bool IsXMLSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the start of the file: whether it holds anything but white space,
// and whether it is UTF-8 by its first bytes and its declaration. libxml2
// would transcode other encodings on its own (and calls an empty document an
// error), so both are decided here.
Result<bool> CheckStart(int fd, const std::string& path) {
  std::array<unsigned char, kReadBuffer> buf;
  size_t have = 0;
  while (have < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  std::string_view head(reinterpret_cast<const char*>(buf.data()), have);
  if (have >= 2) {
    xmlCharEncoding enc = xmlDetectCharEncoding(buf.data(), static_cast<int>(std::min<size_t>(have, 4)));
    if (enc != XML_CHAR_ENCODING_NONE && enc != XML_CHAR_ENCODING_UTF8) {
      const char* name = xmlGetCharEncodingName(enc);
      return Error(std::string("xml: only UTF-8 documents are read, this one is ") +
                   (name != nullptr ? name : "in another encoding"));
    }
  }
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  size_t first = 0;
  while (first < head.size() && IsXMLSpace(static_cast<unsigned char>(head[first]))) ++first;
  if (first == head.size()) {
    if (have < buf.size()) return false;  // blank to the end
    // A long blank run: look further, byte by byte through the buffer.
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(ErrnoText("read", path, errno));
      }
      if (n == 0) return false;
      for (ssize_t i = 0; i < n; ++i) {
        if (!IsXMLSpace(buf[i])) return true;
      }
    }
  }
  if (head.starts_with("<?xml")) {
    size_t end = head.find("?>");
    std::string_view decl = head.substr(0, end);
    size_t at = decl.find("encoding");
    if (at != std::string_view::npos) {
      size_t i = at + 8;
      while (i < decl.size() && IsXMLSpace(decl[i])) ++i;
      if (i < decl.size() && decl[i] == '=') {
        ++i;
        while (i < decl.size() && IsXMLSpace(decl[i])) ++i;
        if (i < decl.size() && (decl[i] == '"' || decl[i] == '\'')) {
          size_t close = decl.find(decl[i], i + 1);
          if (close != std::string_view::npos) {
            std::string_view name = decl.substr(i + 1, close - i - 1);
            if (!base::EqualFoldASCII(name, "UTF-8")) {
              if (name.size() > 40) name = name.substr(0, 40);
              return Error("xml: encoding " + base::Quote(name) + " declared, only UTF-8 is read");
            }
          }
        }
      }
    }
  }
  return true;
}

// ---- the streaming reader ----

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// One pass over a file with xmlTextReader. Next() steps to the next node and
// turns everything libxml2 reports, or lets through, that the strict reading
// refuses into an error.
class Pass {
 public:
  Pass() = default;
  ~Pass() {
    if (reader_ != nullptr) xmlFreeTextReader(reader_);
    if (installed_) xmlSetStructuredErrorFunc(saved_ctx_, saved_fn_);
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // False: the file is blank, there is nothing to read.
  Result<bool> Open(const std::string& path) {
    InitOnce();
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) return Error(ErrnoText("open", path, errno));
    VEK_TRY(bool any, CheckStart(fd_.get(), path));
    if (!any) return false;
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return Error(ErrnoText("seek", path, errno));
    path_ = path;
    // Errors raised outside the reader's own context (while it is being set
    // up, in the I/O layer) go to the thread's handler: keep them too.
    saved_fn_ = xmlStructuredError;
    saved_ctx_ = xmlStructuredErrorContext;
    xmlSetStructuredErrorFunc(this, &Pass::OnError);
    installed_ = true;
    reader_ = xmlReaderForIO(&Pass::OnRead, nullptr, this, nullptr, nullptr, XML_PARSE_NONET);
    if (reader_ == nullptr) return Failure("xml: the reader could not be created");
    xmlTextReaderSetStructuredErrorHandler(reader_, &Pass::OnError, this);
    return true;
  }

  // True at a node, false at the end of the document.
  Result<bool> Next() {
    int rc = xmlTextReaderRead(reader_);
    if (error_) return error_;
    if (rc < 0) return Failure("xml: syntax error at line " + std::to_string(Line()));
    if (rc == 0) return false;
    node_ = xmlTextReaderCurrentNode(reader_);
    if (node_ == nullptr) return Failure("xml: the reader lost its place");
    if (node_->type == XML_ENTITY_REF_NODE) return EntityError(node_->name);
    if (node_->type == XML_ELEMENT_NODE) {
      start_ = xmlTextReaderNodeType(reader_) == XML_READER_TYPE_ELEMENT;
      if (start_) {
        // Attribute values keep references to declared entities as nodes of
        // their own; the predefined ones and character references are text.
        for (xmlAttrPtr a = node_->properties; a != nullptr; a = a->next) {
          for (xmlNodePtr c = a->children; c != nullptr; c = c->next) {
            if (c->type != XML_TEXT_NODE) return EntityError(c->name);
          }
        }
      }
    }
    return true;
  }

  xmlNodePtr node() const { return node_; }
  // At an element: its start (true) or its end.
  bool IsStart() const { return node_->type == XML_ELEMENT_NODE && start_; }
  bool IsEnd() const { return node_->type == XML_ELEMENT_NODE && !start_; }
  bool IsEmptyElement() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  int Depth() const { return xmlTextReaderDepth(reader_); }
  bool Named(const char* local) const {
    return node_->name != nullptr && std::strcmp(reinterpret_cast<const char*>(node_->name), local) == 0;
  }
  // The value of the element's first attribute with this local name; "" when
  // there is none.
  std::string Attr(const char* local) const {
    for (xmlAttrPtr a = node_->properties; a != nullptr; a = a->next) {
      if (std::strcmp(reinterpret_cast<const char*>(a->name), local) != 0) continue;
      std::string v;
      for (xmlNodePtr c = a->children; c != nullptr; c = c->next) {
        if (c->content != nullptr) v += reinterpret_cast<const char*>(c->content);
      }
      return v;
    }
    return "";
  }
  // Text or CDATA: its content.
  const char* CharData() const {
    if (node_->type != XML_TEXT_NODE && node_->type != XML_CDATA_SECTION_NODE) return nullptr;
    return node_->content != nullptr ? reinterpret_cast<const char*>(node_->content) : "";
  }

 private:
  int Line() const { return reader_ != nullptr ? xmlTextReaderGetParserLineNumber(reader_) : 0; }

  Error Failure(std::string message) {
    if (!error_) error_ = Error(std::move(message));
    return error_;
  }

  Error EntityError(const xmlChar* name) {
    std::string n = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    if (n.size() > 64) n = n.substr(0, 64);
    return Failure("xml: line " + std::to_string(Line()) + ": entity &" + base::ToValidUTF8(n) +
                   "; is not one of the predefined entities");
  }

  static int OnRead(void* ctx, char* buffer, int len) {
    auto* p = static_cast<Pass*>(ctx);
    size_t want = std::min<size_t>(static_cast<size_t>(len), kReadBuffer);
    for (;;) {
      ssize_t n = ::read(p->fd_.get(), buffer, want);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      (void)p->Failure(ErrnoText("read", p->path_, errno));  // kept in error_ for the pass to report
      return -1;
    }
  }

  static void OnError(void* ctx, xmlErrorPtr e) {
    auto* p = static_cast<Pass*>(ctx);
    if (e == nullptr || p->error_) return;
    // Namespace complaints (an undeclared prefix) do not stop the reading:
    // elements are matched by their local name anyway. Of the warnings, the
    // one about an undeclared entity after a DOCTYPE is an error here.
    bool fatal = e->code == XML_WAR_UNDECLARED_ENTITY || e->code == XML_ERR_UNDECLARED_ENTITY ||
                 (e->level >= XML_ERR_ERROR && e->domain != XML_FROM_NAMESPACE);
    if (!fatal) return;
    std::string msg = e->message != nullptr ? e->message : "error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    p->error_ = Error("xml: line " + std::to_string(e->line) + ": " + base::ToValidUTF8(msg));
  }

  Fd fd_;
  std::string path_;
  xmlTextReaderPtr reader_ = nullptr;
  xmlNodePtr node_ = nullptr;
  bool start_ = false;
  Error error_;
  // The thread's own handler, put back when the pass ends.
  bool installed_ = false;
  xmlStructuredErrorFunc saved_fn_ = nullptr;
  void* saved_ctx_ = nullptr;
};

// Decodes the element the pass stands at (a start): hands the text of each
// direct child whose local name is in `names` to `child` (its index in
// `names` and the child's direct text and CDATA), and leaves the pass at the
// element's end.
template <size_t N, class Child>
Error DecodeChildren(Pass& p, const std::array<const char*, N>& names, Child child) {
  if (p.IsEmptyElement()) return Error();
  const int depth = p.Depth();
  int current = -1;  // index of the child being read, or -1
  std::string buf;
  for (;;) {
    VEK_TRY(bool more, p.Next());
    if (!more) return Error("xml: unexpected end of document");
    const int d = p.Depth();
    if (p.node()->type == XML_ELEMENT_NODE) {
      if (d == depth && p.IsEnd()) return Error();
      if (d != depth + 1) continue;
      if (p.IsStart()) {
        current = -1;
        for (size_t i = 0; i < N; ++i) {
          if (p.Named(names[i])) current = static_cast<int>(i);
        }
        buf.clear();
        if (current >= 0 && p.IsEmptyElement()) {
          child(current, std::string_view());
          current = -1;
        }
      } else if (current >= 0) {
        child(current, std::string_view(buf));
        current = -1;
      }
      continue;
    }
    if (current >= 0 && d == depth + 2) {
      if (const char* s = p.CharData()) buf += s;
    }
  }
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// ---- times ----

bool Digits(std::string_view s, size_t from, size_t n, int64_t* out) {
  int64_t v = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<Time> parseTime(std::string_view raw) {
  std::string_view s = base::TrimSpace(raw);
  size_t digits = 0;
  bool zone = false;
  switch (s.size()) {
    case 20: digits = 14, zone = true; break;
    case 14: digits = 14; break;
    case 18: digits = 12, zone = true; break;
    case 12: digits = 12; break;
    case 8: digits = 8; break;
    default: return std::nullopt;
  }
  int64_t year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, &year) || !Digits(s, 4, 2, &month) || !Digits(s, 6, 2, &day)) return std::nullopt;
  if (digits >= 12 && (!Digits(s, 8, 2, &hour) || !Digits(s, 10, 2, &minute))) return std::nullopt;
  if (digits == 14 && !Digits(s, 12, 2, &second)) return std::nullopt;
  int64_t offset = 0;
  if (zone) {
    if (s[digits] != ' ' || (s[digits + 1] != '+' && s[digits + 1] != '-')) return std::nullopt;
    int64_t oh, om;
    if (!Digits(s, digits + 2, 2, &oh) || !Digits(s, digits + 4, 2, &om)) return std::nullopt;
    if (oh > 24 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[digits + 1] == '-' ? -1 : 1);
  }
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, static_cast<int>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return Time::FromCivil(base::Civil{year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                               static_cast<int>(minute), static_cast<int>(second), 0},
                         offset);
}

Result<std::string> XmltvParser::Prepare(const std::string& path) const {
  unsigned char sig[2] = {0, 0};
  size_t got = 0;
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
      while (got < 2) {
        ssize_t n = ::read(fd.get(), sig + got, 2 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
  }
  if (got < 2 || sig[0] != 0x1F || sig[1] != 0x8B) return path;

  const std::string out_path = path + ".xml";
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return Error(ErrnoText("open", path, errno != 0 ? errno : ENOMEM));
  std::unique_ptr<gzFile_s, int (*)(gzFile)> gz_closer(gz, &gzclose_r);
  gzbuffer(gz, 128 * 1024);
  // Exclusive and without following a link: the name is easy to guess once
  // the download exists in the shared temporary directory.
  Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Error(ErrnoText("create", out_path, errno));

  std::vector<char> buf(128 * 1024);
  uint64_t total = 0;
  for (;;) {
    int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int code = 0;
      const char* msg = gzerror(gz, &code);
      return Error(std::string("gzip: ") + (msg != nullptr && msg[0] != '\0' ? msg : "invalid data"));
    }
    if (n == 0) {
      // gzread ends quietly at a member cut short inside its header.
      int code = 0;
      const char* msg = gzerror(gz, &code);
      if (code != Z_OK) return Error(std::string("gzip: ") + (msg != nullptr ? msg : "invalid data"));
      break;
    }
    total += static_cast<uint64_t>(n);
    if (total > MaxDecompressed) {
      return Error("decompressed guide larger than " + std::to_string(MaxDecompressed) + " bytes");
    }
    VEK_RETURN_IF_ERROR(WriteAll(out.get(), buf.data(), static_cast<size_t>(n), out_path));
  }
  if (::close(out.release()) != 0) return Error(ErrnoText("close", out_path, errno));
  return out_path;
}

Result<XmltvChannels> XmltvParser::Channels(const std::string& path) const {
  static constexpr std::array<const char*, 1> kChildren = {"display-name"};
  XmltvChannels out;
  Pass p;
  VEK_TRY(bool any, p.Open(path));
  if (!any) return out;
  for (;;) {
    VEK_TRY(bool more, p.Next());
    if (!more) return out;
    if (!p.IsStart()) continue;
    if (p.Named("programme")) return out;
    if (!p.Named("channel")) continue;
    std::string id = p.Attr("id");
    std::vector<std::string> names;
    VEK_RETURN_IF_ERROR(DecodeChildren(p, kChildren, [&](int, std::string_view t) {
      names.push_back(base::ToLower(base::TrimSpace(t)));
    }));
    auto it = out.Names.find(id);
    if (it == out.Names.end()) {
      out.IDs.push_back(id);
      out.Names.emplace(std::move(id), std::move(names));
    } else {
      it->second = std::move(names);
    }
  }
}

Error XmltvParser::Programmes(const std::string& path, const std::function<Error(Programme)>& fn) const {
  static constexpr std::array<const char*, 3> kChildren = {"title", "desc", "category"};
  Pass p;
  VEK_TRY(bool any, p.Open(path));
  if (!any) return Error();
  for (;;) {
    VEK_TRY(bool more, p.Next());
    if (!more) return Error();
    if (!p.IsStart() || !p.Named("programme")) continue;
    std::optional<Time> start = parseTime(p.Attr("start"));
    std::optional<Time> stop = parseTime(p.Attr("stop"));
    Programme prog;
    prog.Channel = p.Attr("channel");
    std::optional<std::string> title;
    VEK_RETURN_IF_ERROR(DecodeChildren(p, kChildren, [&](int i, std::string_view t) {
      if (i == 0 && !title) title = Trimmed(t);
      if (i == 1 && !prog.Description) prog.Description = Trimmed(t);
      if (i == 2 && !prog.Category) prog.Category = Trimmed(t);
    }));
    if (!start || !stop || prog.Channel.empty() || !(*stop > *start)) continue;
    prog.Start = *start;
    prog.Stop = *stop;
    prog.Title = (title && !title->empty()) ? std::move(*title) : "Untitled";
    VEK_RETURN_IF_ERROR(fn(std::move(prog)));
  }
}

}  // namespace vekplane::modules::epg
