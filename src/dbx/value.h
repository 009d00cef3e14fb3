#ifndef VEKPLANE_DBX_VALUE_H_
#define VEKPLANE_DBX_VALUE_H_

// SQLValue is one value crossing the database boundary, in either direction:
// a statement argument or one cell of a result row. Kinds: null, 64-bit
// integer, float, boolean, text, bytes and time. Optional forms of the
// argument types convert to null when absent, so callers pass
// std::optional<std::string> and friends as they stand.
//
// The tolerant converters below (AsInt64, AsBool, AsString, AsFloat, AsTime)
// read any kind the drivers deliver: SQLite gives integers for boolean
// columns and text for times, PostgreSQL gives booleans and text.
//
// Value semantics; safe to read from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"

namespace vekplane::dbx {

// Binary data (an SQLite BLOB, a PostgreSQL bytea), kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class SQLValue {
 public:
  enum class Kind { kNull, kInt, kFloat, kBool, kText, kBytes, kTime };

  SQLValue() = default;
  SQLValue(std::nullptr_t) {}  // NOLINT: implicit by design
  SQLValue(bool b) : v_(b) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      SQLValue(T i)
      : v_(static_cast<int64_t>(i)) {}               // NOLINT
  SQLValue(double d) : v_(d) {}                      // NOLINT
  SQLValue(float f) : v_(static_cast<double>(f)) {}  // NOLINT
  SQLValue(const char* s) {                          // NOLINT: a null pointer is NULL
    if (s != nullptr) v_ = std::string(s);
  }
  SQLValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  SQLValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  SQLValue(Bytes b) : v_(std::move(b)) {}               // NOLINT
  SQLValue(Time t) : v_(t) {}                           // NOLINT
  template <class T>
  SQLValue(const std::optional<T>& o) {  // NOLINT: absent becomes NULL
    if (o) *this = SQLValue(*o);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Typed access; each returns nullptr when the kind differs.
  const int64_t* if_int() const { return std::get_if<int64_t>(&v_); }
  const double* if_float() const { return std::get_if<double>(&v_); }
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_text() const { return std::get_if<std::string>(&v_); }
  const Bytes* if_bytes() const { return std::get_if<Bytes>(&v_); }
  const Time* if_time() const { return std::get_if<Time>(&v_); }

  bool operator==(const SQLValue& other) const = default;

  // Overwrite the value with a text or bytes, reusing the storage of a text
  // (or bytes) already held: a driver reading row after row into one Row
  // allocates nothing for a column whose values fit the longest seen.
  void AssignText(std::string_view s) {
    if (std::string* t = std::get_if<std::string>(&v_)) {
      t->assign(s);
    } else {
      v_ = std::string(s);
    }
  }
  void AssignBytes(std::string_view s) {
    if (Bytes* b = std::get_if<Bytes>(&v_)) {
      b->data.assign(s);
    } else {
      v_ = Bytes{std::string(s)};
    }
  }

 private:
  std::variant<std::monostate, int64_t, double, bool, std::string, Bytes, Time> v_;
};

// The argument list of one statement.
using Args = std::vector<SQLValue>;

// null 0; integers as they are; floats truncated toward zero; true 1, false
// 0; text and bytes trimmed and parsed as a base-10 64-bit integer (0 when
// not one, the nearest limit when out of range); times 0.
int64_t AsInt64(const SQLValue& v);
// Booleans as they are; text and bytes true only for exactly "1", "true" or
// "t"; everything else AsInt64(v) != 0.
bool AsBool(const SQLValue& v);
// null ""; true "1", false "0"; floats in their shortest exact positional
// form (100.0 gives "100"); times as FormatTime; integers in decimal.
std::string AsString(const SQLValue& v);
// Integers and floats convert; text and bytes are trimmed and parsed; other
// kinds (null, booleans, times) give none.
std::optional<double> AsFloat(const SQLValue& v);
// Times as they are; text and bytes through ParseTime; other kinds none.
std::optional<Time> AsTime(const SQLValue& v);

// The storage form of a time: UTC "2026-10-15 08:30:00", fraction dropped.
std::string FormatTime(Time t);
// Reads the trimmed text as "YYYY-MM-DD HH:MM:SS[.frac]", RFC 3339
// ("YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"), "YYYY-MM-DD HH:MM:SS[.frac](Z|±HH:MM)"
// or the date alone (midnight UTC); zone-less forms are UTC. None when the
// text is empty or matches no form.
std::optional<Time> ParseTime(std::string_view text);

}  // namespace vekplane::dbx

#endif  // VEKPLANE_DBX_VALUE_H_
