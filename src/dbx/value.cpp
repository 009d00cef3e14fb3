#include "dbx/value.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace vekplane::dbx {

namespace {

std::string_view TextOf(const SQLValue& v) {
  if (const std::string* s = v.if_text()) return *s;
  if (const Bytes* b = v.if_bytes()) return b->data;
  return {};
}

bool IsTextual(const SQLValue& v) { return v.if_text() != nullptr || v.if_bytes() != nullptr; }

int64_t ParseInt64Saturating(std::string_view s) {
  s = base::TrimSpace(s);
  Result<int64_t> r = base::ParseInt(s);
  if (r.ok()) return *r;
  if (r.error().Message().ends_with("value out of range")) {
    return !s.empty() && s[0] == '-' ? std::numeric_limits<int64_t>::min()
                                     : std::numeric_limits<int64_t>::max();
  }
  return 0;
}

// A cursor over the text of one time; every reader consumes exactly what it
// accepts, so a form matches only when the cursor reaches the end.
struct TimeReader {
  std::string_view s;
  size_t i = 0;

  bool AtEnd() const { return i == s.size(); }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool Fixed(int n, int* out) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i++] - '0');
    }
    *out = v;
    return true;
  }
  // One or two digits (an hour may be written without its leading zero).
  bool Hour(int* out) {
    if (!Fixed(1, out)) return false;
    int d = 0;
    if (i < s.size() && s[i] >= '0' && s[i] <= '9' && Fixed(1, &d)) *out = *out * 10 + d;
    return true;
  }
  // An optional fraction: a point and at least one digit.
  bool Fraction(int32_t* ns) {
    if (i + 1 >= s.size() || s[i] != '.' || s[i + 1] < '0' || s[i + 1] > '9') return true;
    ++i;
    int64_t v = 0;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        v = v * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 9; ++digits) v *= 10;
    *ns = static_cast<int32_t>(v);
    return true;
  }
  // "Z" or a sign, two-digit hours, ":" and two-digit minutes.
  bool Zone(int64_t* offset) {
    if (Lit('Z')) {
      *offset = 0;
      return true;
    }
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    int sign = s[i++] == '-' ? -1 : 1;
    int h = 0, m = 0;
    if (!Fixed(2, &h) || !Lit(':') || !Fixed(2, &m)) return false;
    if (h > 23 || m > 59) return false;
    *offset = sign * (h * 3600 + m * 60);
    return true;
  }
};

bool ValidCivil(const base::Civil& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= base::DaysInMonth(c.year, c.month) &&
         c.hour <= 23 && c.minute <= 59 && c.second <= 59;
}

// sep: ' ' or 'T'; zone: whether a zone must follow the seconds. A fraction
// is accepted after the seconds in every form.
std::optional<Time> ParseForm(std::string_view s, bool with_time, char sep, bool zone) {
  TimeReader r{s};
  base::Civil c;
  int year = 0;
  if (!r.Fixed(4, &year) || !r.Lit('-') || !r.Fixed(2, &c.month) || !r.Lit('-') ||
      !r.Fixed(2, &c.day)) {
    return std::nullopt;
  }
  c.year = year;
  int64_t offset = 0;
  if (with_time) {
    if (!r.Lit(sep) || !r.Hour(&c.hour) || !r.Lit(':') || !r.Fixed(2, &c.minute) || !r.Lit(':') ||
        !r.Fixed(2, &c.second) || !r.Fraction(&c.nanosecond)) {
      return std::nullopt;
    }
    if (zone && !r.Zone(&offset)) return std::nullopt;
  }
  if (!r.AtEnd() || !ValidCivil(c)) return std::nullopt;
  return Time::FromCivil(c, offset);
}

}  // namespace

int64_t AsInt64(const SQLValue& v) {
  switch (v.kind()) {
    case SQLValue::Kind::kInt:
      return *v.if_int();
    case SQLValue::Kind::kFloat: {
      double d = *v.if_float();
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    case SQLValue::Kind::kBool:
      return *v.if_bool() ? 1 : 0;
    case SQLValue::Kind::kText:
    case SQLValue::Kind::kBytes:
      return ParseInt64Saturating(TextOf(v));
    default:
      return 0;
  }
}

bool AsBool(const SQLValue& v) {
  if (const bool* b = v.if_bool()) return *b;
  if (IsTextual(v)) {
    std::string_view s = TextOf(v);
    return s == "1" || s == "true" || s == "t";
  }
  return AsInt64(v) != 0;
}

std::string AsString(const SQLValue& v) {
  switch (v.kind()) {
    case SQLValue::Kind::kNull:
      return "";
    case SQLValue::Kind::kInt:
      return base::FormatInt(*v.if_int());
    case SQLValue::Kind::kFloat:
      return base::FormatFloatPositional(*v.if_float());
    case SQLValue::Kind::kBool:
      return *v.if_bool() ? "1" : "0";
    case SQLValue::Kind::kText:
      return *v.if_text();
    case SQLValue::Kind::kBytes:
      return v.if_bytes()->data;
    case SQLValue::Kind::kTime:
      return FormatTime(*v.if_time());
  }
  return "";
}

std::optional<double> AsFloat(const SQLValue& v) {
  if (const int64_t* i = v.if_int()) return static_cast<double>(*i);
  if (const double* d = v.if_float()) return *d;
  if (IsTextual(v)) {
    Result<double> r = base::ParseFloat(base::TrimSpace(TextOf(v)));
    if (r.ok()) return *r;
  }
  return std::nullopt;
}

std::optional<Time> AsTime(const SQLValue& v) {
  if (const Time* t = v.if_time()) return *t;
  if (IsTextual(v)) return ParseTime(TextOf(v));
  return std::nullopt;
}

std::string FormatTime(Time t) { return base::FormatStorage(t); }

std::optional<Time> ParseTime(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  // Date and time with a space, RFC 3339 with "T" and a zone, date and time
  // with a space and a zone, the date alone; each takes an optional fraction.
  if (auto t = ParseForm(s, true, ' ', false)) return t;
  if (auto t = ParseForm(s, true, 'T', true)) return t;
  if (auto t = ParseForm(s, true, ' ', true)) return t;
  return ParseForm(s, false, ' ', false);
}

}  // namespace vekplane::dbx
