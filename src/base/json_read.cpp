#include "base/json_read.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "base/crypto.h"
#include "base/text.h"

namespace vekplane::base {

namespace {

// Builds the Value bottom-up on an explicit stack, so a deep document costs
// heap, not call stack.
// Boost.JSON refuses a number whose exponent does not fit an int, failing
// the whole document, while such a number is valid JSON and is kept as its
// text (or read as 0 or out of range) like any other. Exponent digit runs
// this long are swapped for a stand-in the reader takes, and the builder
// puts the original digits back. Untouched runs are shorter than the
// stand-in, so it can only come from here.
constexpr std::string_view kExponentStandIn = "0000000000";

class Builder {
 public:
  explicit Builder(bool numbers_as_text) : numbers_as_text_(numbers_as_text) {}

  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code& ec) { return Close(ec); }
  bool on_object_begin(error_code&) {
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) { return Close(ec); }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    // A string read in one piece needs no gathering first.
    if (text_.empty()) return Emit(Value(base::ToValidUTF8({s.data(), s.size()})), ec);
    text_.append(s.data(), s.size());
    std::string done = base::ToValidUTF8(text_);
    text_.clear();
    return Emit(Value(std::move(done)), ec);
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (text_.empty()) {
      stack_.back().key = base::ToValidUTF8({s.data(), s.size()});
      return true;
    }
    text_.append(s.data(), s.size());
    stack_.back().key = base::ToValidUTF8(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return Number(s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return Number(s, ec); }

  bool on_bool(bool b, error_code& ec) { return Emit(Value(b), ec); }
  bool on_null(error_code& ec) { return Emit(Value(), ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // Exponents the reader could not hold, by order of appearance; each
  // stands in the text as kExponentStandIn (see TameExponents).
  void set_exponents(std::vector<std::string> exps) { exponents_ = std::move(exps); }

  Value Take() { return std::move(root_); }
  bool out_of_range() const { return out_of_range_; }

 private:
  struct Frame {
    bool is_object;
    List list;
    Map map;
    std::string key;
  };

  bool Number(string_view s, error_code& ec) {
    text_.append(s.data(), s.size());
    if (next_exponent_ < exponents_.size()) RestoreExponent();
    if (numbers_as_text_) return Emit(Value(vekplane::Number{std::exchange(text_, std::string())}), ec);
    Result<double> d = base::ParseFloat(text_);
    text_.clear();
    if (!d.ok()) {
      out_of_range_ = true;
      ec = boost::json::error::exception;
      return false;
    }
    return Emit(Value(*d), ec);
  }

  bool Emit(Value v, error_code&) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.is_object) {
      top.map.insert_or_assign(std::move(top.key), std::move(v));
      top.key.clear();
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }

  bool Close(error_code& ec) {
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    return Emit(top.is_object ? Value(std::move(top.map)) : Value(std::move(top.list)), ec);
  }

  void RestoreExponent() {
    size_t e = text_.find_first_of("eE");
    if (e == std::string::npos) return;
    size_t d = e + 1;
    if (d < text_.size() && (text_[d] == '+' || text_[d] == '-')) ++d;
    if (std::string_view(text_).substr(d) != kExponentStandIn) return;
    text_.replace(d, std::string::npos, exponents_[next_exponent_++]);
  }

  std::vector<Frame> stack_;
  std::vector<std::string> exponents_;
  size_t next_exponent_ = 0;
  std::string text_;  // the string, key or number being read
  Value root_;
  bool out_of_range_ = false;
  const bool numbers_as_text_;
};

// The code unit of a "\uXXXX" escape at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON texts may hold an escaped surrogate without its partner (JavaScript
// writes one for a lone surrogate); the reader refuses those, while the
// system reads them as U+FFFD. Rewrites such escapes, and only them.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view body) {
  std::optional<std::string> out;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      int unit = EscapedUnit(body, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int next = EscapedUnit(body, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;  // a proper pair
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        if (!out) out.emplace();
        out->append(body.substr(copied, i - copied));
        out->append("\\ufffd");
        copied = i + 6;
        i += 5;
        continue;
      }
      ++i;  // the escaped character
    }
  }
  if (out) out->append(body.substr(copied));
  return out;
}


// Rewrites the exponent of every number outside strings whose exponent has
// kExponentStandIn.size() digits or more, collecting the original digits.
std::optional<std::string> TameExponents(std::string_view body, std::vector<std::string>& exps) {
  std::optional<std::string> out;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Outside strings an "e" after a digit only occurs in a number.
    if ((c != 'e' && c != 'E') || i == 0 || body[i - 1] < '0' || body[i - 1] > '9') continue;
    size_t d = i + 1;
    if (d < body.size() && (body[d] == '+' || body[d] == '-')) ++d;
    size_t end = d;
    while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
    if (end - d >= kExponentStandIn.size()) {
      if (!out) out.emplace();
      out->append(body.substr(copied, d - copied));
      out->append(kExponentStandIn);
      exps.emplace_back(body.substr(d, end - d));
      copied = end;
    }
    i = end - 1;
  }
  if (out) out->append(body.substr(copied));
  return out;
}

}  // namespace

Result<Value> ReadJSON(std::string_view text, const JSONReadOptions& read) {
  std::optional<std::string> fixed;
  if (read.lone_surrogates_as_fffd) fixed = ReplaceLoneSurrogates(text);
  if (fixed) text = *fixed;
  std::vector<std::string> exponents;
  std::optional<std::string> tamed = TameExponents(text, exponents);
  if (tamed) text = *tamed;
  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  // Checked by hand: an invalid byte becomes U+FFFD instead of failing the
  // whole document, as Go's decoder treats it.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> parser(opts, read.numbers_as_text);
  parser.handler().set_exponents(std::move(exponents));
  boost::json::error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && !parser.done()) ec = boost::json::error::incomplete;
  if (!ec && !read.first_value_only && n != text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (parser.handler().out_of_range()) return Error("json: number out of range");
    return Error("json: " + ec.message());
  }
  return parser.handler().Take();
}

}  // namespace vekplane::base
