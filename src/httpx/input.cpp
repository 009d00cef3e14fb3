/*
 * Turns a request's body and query string into one Input, and provides the loose value
 * conversions. ParseInput chooses a reader from the Content-Type. A JSON body is read in capped
 * steps, and a large one only while holding one of a few process-wide slots. Multipart and
 * URL-encoded bodies go through MergeForm, which folds bracketed keys into lists and maps. Query
 * fields are then added under names the body lacks, and Normalize trims every text, turning blanks
 * into null.
 */
#include "httpx/input.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <semaphore>
#include <sstream>
#include <streambuf>

#include "base/json_read.h"
#include "base/text.h"
#include "base/values.h"
#include "httpx/media_type.h"
#include "httpx/multipart.h"

namespace vekplane::httpx {

// ---- UploadedFile ----

namespace {

// A read-only stream over bytes shared with the UploadedFile.
class SharedStringBuf : public std::streambuf {
 public:
  // setg needs char*, but this buffer defines no output area, so the bytes are only read. The
  // shared_ptr member keeps them alive as long as the stream, even after the UploadedFile is gone.
  explicit SharedStringBuf(std::shared_ptr<const std::string> data) : data_(std::move(data)) {
    char* begin = const_cast<char*>(data_->data());
    setg(begin, begin, begin + data_->size());
  }

 private:
  std::shared_ptr<const std::string> data_;
};

class SharedStringStream : public std::istream {
 public:
  // The base is constructed with no buffer because buf_, a member, is built only after the base;
  // rdbuf then points the stream at it.
  explicit SharedStringStream(std::shared_ptr<const std::string> data) : std::istream(nullptr), buf_(std::move(data)) {
    rdbuf(&buf_);
  }

 private:
  SharedStringBuf buf_;
};

}  // namespace

UploadedFile UploadedFile::InMemory(std::string filename, base::Header header, std::string data) {
  UploadedFile f;
  f.Filename = std::move(filename);
  f.Header = std::move(header);
  // Size is taken before data is moved away.
  f.Size = static_cast<int64_t>(data.size());
  f.data_ = std::make_shared<const std::string>(std::move(data));
  return f;
}

UploadedFile UploadedFile::OnDisk(std::string filename, base::Header header, int64_t size, std::string path) {
  UploadedFile f;
  f.Filename = std::move(filename);
  f.Header = std::move(header);
  f.Size = size;
  f.path_ = std::move(path);
  return f;
}

Result<std::unique_ptr<std::istream>> UploadedFile::Open() const {
  // An empty path_ means the bytes are in memory. A default-constructed UploadedFile has neither
  // bytes nor a path, so it opens as an empty stream rather than failing.
  if (path_.empty()) {
    return std::unique_ptr<std::istream>(
        std::make_unique<SharedStringStream>(data_ ? data_ : std::make_shared<const std::string>()));
  }
  auto in = std::make_unique<std::ifstream>(path_, std::ios::binary);
  // Every open failure is reported as a missing file. This is what happens once the request's end
  // has removed the temporary file.
  if (!in->is_open()) return Error("open " + path_ + ": no such file or directory");
  return std::unique_ptr<std::istream>(std::move(in));
}

// ---- Input ----

Value Input::Get(std::string_view key) const {
  // Returns a copy. A missing key and a stored null both give null; Has tells them apart.
  auto it = Data.find(key);
  return it == Data.end() ? Value() : it->second;
}

std::string Input::String(std::string_view key) const { return ToString(Get(key)); }

namespace {

// The first JSON value of `body`, numbers kept as their literal text; what
// follows it is not looked at.
std::optional<Value> DecodeFirstValue(std::string_view body) {
  base::JSONReadOptions opts;
  // Keeping numbers as text preserves "1.50" and literals beyond double range such as
  // 1e99999999999. first_value_only lets trailing bytes follow the value without failing.
  opts.numbers_as_text = true;
  opts.first_value_only = true;
  opts.lone_surrogates_as_fffd = true;
  Result<Value> v = base::ReadJSON(body, opts);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// Holds one of the kLargeJSONAtOnce turns for a large JSON body, waiting
// for one to be free.
class LargeJSONSlot {
 public:
  // The semaphore starts with kLargeJSONAtOnce permits. acquire blocks until one is free and the
  // destructor returns it, so a permit is held exactly as long as the slot lives.
  LargeJSONSlot() { Slots().acquire(); }
  ~LargeJSONSlot() { Slots().release(); }
  LargeJSONSlot(const LargeJSONSlot&) = delete;
  LargeJSONSlot& operator=(const LargeJSONSlot&) = delete;

 private:
  static std::counting_semaphore<kLargeJSONAtOnce>& Slots() {
    // A function-local static, so every request in the process shares one semaphore, created on
    // first use.
    static std::counting_semaphore<kLargeJSONAtOnce> slots(kLargeJSONAtOnce);
    return slots;
  }
};

// Reads at most `limit` bytes; a read error ends the body where it occurred.
std::string ReadUpTo(httpd::Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  // Each read asks for no more than what is left, so out never grows past limit; a limit of 0
  // reads nothing.
  while (out.size() < limit) {
    Result<size_t> n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    // A read of zero bytes is the end of the body.
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Merges form fields into `target`: "k[]" becomes a list, "k[x]" a member of
// the map k (one level: "a[b][c]" is the member "b][c" of a), any other key
// its last text.
void MergeForm(Map& target, const base::Values& fields) {
  // Example: l[] with texts "" and "x" gives l a List; p[x]=1 and p[y]=2 make p the Map {x:1,
  // y:2}; same=x&same=y keeps y.
  for (const auto& [key, texts] : fields) {
    if (EndsWith(key, "[]")) {
      List list;
      for (const std::string& t : texts) list.emplace_back(t);
      // The list replaces whatever was stored at the stripped name, a map included.
      target[key.substr(0, key.size() - 2)] = Value(std::move(list));
      continue;
    }
    size_t open = key.find('[');
    // open > 0 keeps "[x]" a plain key, and the trailing ']' test keeps "open[" plain. inner is
    // everything between the first '[' and the last character.
    if (open != std::string::npos && open > 0 && key.back() == ']') {
      std::string name = key.substr(0, open);
      std::string inner = key.substr(open + 1, key.size() - open - 2);
      Value& slot = target[name];
      // A text already stored under name is replaced by an empty map, so the member can be set.
      if (!slot.is_map()) slot = Value(Map{});
      if (!texts.empty()) (*slot.if_map())[inner] = Value(texts.back());
      continue;
    }
    if (!texts.empty()) target[key] = Value(texts.back());
  }
}

// Trims every text inside `root`, blank ones becoming null. Iterative, since
// JSON values may nest deeply.
void Normalize(Value& root) {
  // An explicit stack of pointers into root takes the place of recursion. The pointers stay valid
  // because only texts are reassigned; no container is resized while its elements are queued.
  std::vector<Value*> todo{&root};
  while (!todo.empty()) {
    Value* v = todo.back();
    todo.pop_back();
    if (const std::string* s = v->if_string()) {
      std::string_view trimmed = base::TrimSpace(*s);
      // Example: "  body " becomes "body" and "   " becomes null. A text without surrounding space
      // is left untouched, with no copy.
      if (trimmed.empty()) {
        *v = Value();
      } else if (trimmed.size() != s->size()) {
        *v = Value(std::string(trimmed));
      }
    } else if (List* l = v->if_list()) {
      for (Value& e : *l) todo.push_back(&e);
    } else if (Map* m = v->if_map()) {
      for (auto& [k, e] : *m) todo.push_back(&e);
    } else if (Object* o = v->if_object()) {
      // An Object is walked by its keys, with GetMutable giving a pointer to each member.
      for (const std::string& k : o->Keys()) todo.push_back(o->GetMutable(k));
    }
  }
}

void ParseMultipartBody(httpd::Request& r, const MediaType& mt, Input* in) {
  base::Values query;
  // The platform's form parser refuses the whole form over a malformed
  // query pair, before it reads the body.
  if (base::ParseQuery(r.RawQuery, &query)) return;
  // The parsed query is thrown away; only whether it parses matters here.
  auto boundary = mt.Params.find("boundary");
  // Without a non-empty boundary parameter the body is ignored.
  if (boundary == mt.Params.end() || boundary->second.empty()) return;
  // TempFiles is shared so the end-of-request callback keeps it alive. The callback is registered
  // before form is checked, so files written before a failure are removed too.
  auto temp = std::make_shared<TempFiles>();
  Result<MultipartForm> form = ReadMultipartForm(*r.Body, boundary->second, kMultipartMemory, temp.get());
  if (!temp->paths().empty()) r.OnEnd([temp] { temp->RemoveAll(); });
  if (!form.ok()) return;
  MergeForm(in->Data, form->Value);
  for (auto& [name, files] : form->File) {
    if (files.empty()) continue;
    // Only the first file under a name is kept, and "avatar[]" and "avatar" land on the same key.
    std::string key = EndsWith(name, "[]") ? name.substr(0, name.size() - 2) : name;
    in->Files[key] = files.front();
  }
}

void ParseURLEncodedBody(httpd::Request& r, Input* in) {
  base::Values body;
  // Only POST, PUT and PATCH bodies are read; for any other method body stays empty and only the
  // query is checked.
  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    bool truncated = false;
    // truncated reports a body longer than kMaxFormBytes; a body of exactly that size is read
    // whole.
    Result<std::string> raw = httpd::ReadAll(*r.Body, kMaxFormBytes, &truncated);
    if (!raw.ok() || truncated) return;  // "http: POST too large", or the body failed
    if (base::ParseQuery(*raw, &body)) return;
  }
  base::Values query;
  // A malformed query pair drops the body's fields as well. The query's well-formed pairs are
  // still added later by ParseInput.
  if (base::ParseQuery(r.RawQuery, &query)) return;
  MergeForm(in->Data, body);
}

}  // namespace

Input ParseInput(httpd::Request& r) {
  Input in;
  std::string type;
  // A missing or unparsable Content-Type skips the body, leaving only the query.
  if (Result<MediaType> mt = ParseMediaType(r.Header.Get("Content-Type")); mt.ok()) {
    type = mt->Type;
    // The type is matched by suffix, so application/json and application/vnd.api+json both count.
    if (EndsWith(type, "/json") || EndsWith(type, "+json")) {
      // Reading one byte past kLargeJSONBytes tells a large body from one exactly at that size
      // without reading all of it.
      std::string body = ReadUpTo(*r.Body, kLargeJSONBytes + 1);
      std::optional<LargeJSONSlot> slot;
      if (body.size() > kLargeJSONBytes) {
        slot.emplace();
        // The rest is capped so that the whole body is at most kMaxJSONBytes. A value the cap cuts
        // off then fails to parse and contributes nothing.
        body += ReadUpTo(*r.Body, kMaxJSONBytes - body.size());
      }
      // The slot outlives the parsed value, whose destruction is part of
      // what it bounds.
      if (std::optional<Value> v = DecodeFirstValue(body)) {
        // Only a top-level object is kept; an array, number or string body contributes nothing.
        if (Map* m = v->if_map()) in.Data = std::move(*m);
      }
    } else if (type == "multipart/form-data") {
      ParseMultipartBody(r, *mt, &in);
    } else if (type == "application/x-www-form-urlencoded") {
      ParseURLEncodedBody(r, &in);
    }
  }

  base::Values query_fields;
  (void)base::ParseQuery(r.RawQuery, &query_fields);  // malformed pairs are skipped
  Map query;
  MergeForm(query, query_fields);
  // Example: a body map p {x, y} and a query p[z] leave p as the body's map alone; members are not
  // merged.
  for (auto& [name, v] : query) {
    // The body wins over the query for a whole top-level name.
    if (in.Data.find(name) == in.Data.end()) in.Data.emplace(name, std::move(v));
  }
  // Normalize runs after the merge, so texts from the query are trimmed too.
  for (auto& [name, v] : in.Data) Normalize(v);
  return in;
}

// ---- conversions ----

namespace {

int64_t TruncateDouble(double d) {
  if (std::isnan(d)) return 0;
  // The literal 9223372036854775807.0 rounds to 2^63 as a double, so this catches every double the
  // cast would overflow; 1e30 gives the maximum. -2^63 is exact and equals the minimum, returned
  // directly.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Whether the underscores of a number literal stand only between digits (a
// base prefix counting as a digit), as the platform's float parser requires.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' for the start, '0' a digit, '_' an underscore,
  // '!' anything else. An underscore needs a digit on both sides, so "1__0", "_1" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'b' || s[1] == 'B' || s[1] == 'o' || s[1] == 'O')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" passes this check. Only after 0x are a-f digits;
    // after 0b or 0o just 0-9 are.
    saw = '0';
    hex = s[1] == 'x' || s[1] == 'X';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::string ToString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return base::FormatInt(*v.if_int());
    case Value::Kind::kString: return *v.if_string();
    case Value::Kind::kDouble: return base::FormatFloatPositional(*v.if_double());
    // false gives the empty text, the same as null.
    case Value::Kind::kBool: return *v.if_bool() ? "1" : "";
    case Value::Kind::kNumber: return v.if_number()->text;
    default: return std::string();
  }
}

int64_t ToInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return *v.if_int();
    case Value::Kind::kDouble: return TruncateDouble(*v.if_double());
    case Value::Kind::kBool: return *v.if_bool() ? 1 : 0;
    case Value::Kind::kString: {
      std::string_view s = base::TrimSpace(*v.if_string());
      size_t n = 0;
      while (n < s.size() && (s[n] == '+' || s[n] == '-' || (s[n] >= '0' && s[n] <= '9'))) ++n;
      // Signs are taken anywhere in the run. "12abc" stops at 'a' and gives 12, "1e3" gives 1, and
      // "1-2" is a run the integer parse refuses.
      std::string_view run = s.substr(0, n);
      if (Result<int64_t> i = base::ParseInt(run); i.ok()) return *i;
      // Out of range: the nearest bound, when the run is a well-formed number.
      std::string_view digits = run;
      bool neg = false;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
      }
      // Only a run made of one optional sign and then digits saturates: "99999999999999999999"
      // gives the maximum and "-99999999999999999999x" the minimum. "+-1" and "1-2" give 0.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    case Value::Kind::kNumber: {
      const std::string& t = v.if_number()->text;
      // A Number is tried as an integer first, keeping precision above 2^53. "12.9" falls back to
      // the float parse and truncates to 12, while "1e400" fails both and gives 0.
      if (Result<int64_t> i = base::ParseInt(t); i.ok()) return *i;
      if (Result<double> d = base::ParseFloat(t); d.ok()) return TruncateDouble(*d);
      return 0;
    }
    default: return 0;
  }
}

bool ToBool(const Value& v) {
  switch (v.kind()) {
    // Only exactly 1 is true; 2 and 2.0 are false.
    case Value::Kind::kInt: return *v.if_int() == 1;
    case Value::Kind::kDouble: return *v.if_double() == 1.0;
    case Value::Kind::kBool: return *v.if_bool();
    case Value::Kind::kString: {
      std::string s = base::ToLower(base::TrimSpace(*v.if_string()));
      return s == "1" || s == "on" || s == "yes" || s == "true";
    }
    // The Number is compared as text, so "1.0" is false.
    case Value::Kind::kNumber: return v.if_number()->text == "1";
    default: return false;
  }
}

bool IsNumeric(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
    case Value::Kind::kNumber: return true;
    case Value::Kind::kString: {
      std::string_view s = base::TrimSpace(*v.if_string());
      if (s.empty()) return false;
      std::string plain(s);
      // Underscores are checked and then stripped before ParseFloat; a text without any goes to
      // the parser unchanged.
      if (plain.find('_') != std::string::npos) {
        if (!UnderscoreOK(plain)) return false;
        std::erase(plain, '_');
      }
      // Range is judged by the parsed value. A fraction with 400 zeros after the point is
      // accepted, while a 401-digit integer scaled by e-10 is still too large and is refused.
      return base::ParseFloat(plain).ok();
    }
    default: return false;
  }
}

}  // namespace vekplane::httpx
