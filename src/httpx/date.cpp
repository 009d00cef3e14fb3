#include "httpx/date.h"

#include <string_view>

#include "base/text.h"

namespace vekplane::httpx {

namespace {

// One accepted layout: what joins the date and the time (0 for the date
// alone), whether seconds follow the minutes, and whether a zone ("Z" or a
// ±hh:mm offset) must end the text. The millisecond layout with a literal
// "Z" ("2006-01-02T15:04:05.000Z") reads nothing the first one does not, so
// it has no entry of its own.
struct Form {
  char sep;
  bool seconds;
  bool zone;
};

constexpr Form kForms[] = {
    {'T', true, true},  {'T', true, false}, {'T', false, false}, {' ', true, false},
    {' ', false, false}, {0, false, false},  {' ', true, true},
};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Exactly n digits at s[*i].
bool Fixed(std::string_view s, size_t* i, int n, int* out) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (!IsDigit(s, *i)) return false;
    v = v * 10 + (s[*i] - '0');
    ++*i;
  }
  *out = v;
  return true;
}

bool Lit(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

std::optional<Time> ReadForm(std::string_view s, const Form& f) {
  base::Civil c;
  size_t i = 0;
  int year = 0;
  if (!Fixed(s, &i, 4, &year) || !Lit(s, &i, '-') || !Fixed(s, &i, 2, &c.month) ||
      !Lit(s, &i, '-') || !Fixed(s, &i, 2, &c.day)) {
    return std::nullopt;
  }
  c.year = year;
  int64_t offset = 0;
  if (f.sep != 0) {
    if (!Lit(s, &i, f.sep)) return std::nullopt;
    // The hour takes one digit, or two when a second one follows.
    if (!Fixed(s, &i, 1, &c.hour)) return std::nullopt;
    if (IsDigit(s, i)) c.hour = c.hour * 10 + (s[i++] - '0');
    if (!Lit(s, &i, ':') || !Fixed(s, &i, 2, &c.minute)) return std::nullopt;
    if (f.seconds) {
      if (!Lit(s, &i, ':') || !Fixed(s, &i, 2, &c.second)) return std::nullopt;
      if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s, i + 1)) {
        ++i;
        int64_t ns = 0;
        int digits = 0;
        for (; IsDigit(s, i); ++i) {
          if (digits < 9) {
            ns = ns * 10 + (s[i] - '0');
            ++digits;
          }
        }
        for (; digits < 9; ++digits) ns *= 10;
        c.nanosecond = static_cast<int32_t>(ns);
      }
    }
    if (f.zone) {
      if (!Lit(s, &i, 'Z')) {
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
        int sign = s[i++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!Fixed(s, &i, 2, &oh) || !Lit(s, &i, ':') || !Fixed(s, &i, 2, &om)) {
          return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
      }
    }
  }
  if (i != s.size()) return std::nullopt;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > base::DaysInMonth(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return Time::FromCivil(c, offset);
}

}  // namespace

std::optional<Time> ParseDate(const Value& value) {
  const std::string* raw = value.if_string();
  if (raw == nullptr) return std::nullopt;
  std::string_view s = base::TrimSpace(*raw);
  if (s.empty()) return std::nullopt;
  for (const Form& f : kForms) {
    if (auto t = ReadForm(s, f)) return t;
  }
  return std::nullopt;
}

}  // namespace vekplane::httpx
