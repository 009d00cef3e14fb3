/*
 * Turns configuration values into tagged texts and compares desired path settings with MediaMTX's
 * through them. normalize tags each value by kind, parsing texts of duration shape into seconds
 * and encoding lists and objects canonically; differs walks the desired keys, then checks the two
 * command keys for leftovers.
 */
#include "modules/stream/compare.h"

#include <re2/re2.h>

#include <string_view>

#include "base/text.h"
#include "httpx/json.h"

namespace vekplane::modules::stream {

namespace {

// Days are accepted ahead of Go's hour form because MediaMTX writes a day
// or more with them.
const RE2& durationPattern() {
  // Every part is optional but they must come in order, so an empty text would match;
  // durationSeconds rejects it first. Example: "72h0m0s" gives 72*3600 + 0 + 0 = 259200 s,
  // "1m30.5s" gives 90.5.
  static const RE2 kPattern(R"(^(?:(\d+)d)?(?:(\d+)h)?(?:(\d+)m)?(?:(\d+(?:\.\d+)?)s)?(?:(\d+)ms)?$)");
  return kPattern;
}

// A group that did not take part in the match is empty and counts as 0.
double groupValue(const std::string& g) {
  if (g.empty()) return 0;
  Result<double> d = base::ParseFloat(g);
  return d.ok() ? *d : 0;
}

// Total seconds of a duration text; false when the text is not one.
bool durationSeconds(const std::string& s, double* seconds) {
  if (s.empty()) return false;
  std::string days, hours, minutes, secs, millis;
  if (!RE2::FullMatch(s, durationPattern(), &days, &hours, &minutes, &secs, &millis)) return false;
  *seconds = ((groupValue(days) * 86400 + groupValue(hours) * 3600 + groupValue(minutes) * 60) +
              groupValue(secs)) +
             groupValue(millis) / 1000;
  return true;
}

// A copy in which Objects become Maps (sorted keys) and every number a
// double, so equal values from MediaMTX and from the builder encode alike.
Value canonical(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return Value(static_cast<double>(*v.if_int()));
    case Value::Kind::kNumber: {
      Result<double> d = base::ParseFloat(v.if_number()->text);
      // Number text that does not parse is kept as it stands.
      return d.ok() ? Value(*d) : v;
    }
    case Value::Kind::kList: {
      List out;
      out.reserve(v.if_list()->size());
      for (const Value& e : *v.if_list()) out.push_back(canonical(e));
      return out;
    }
    case Value::Kind::kMap: {
      Map out;
      for (const auto& [k, e] : *v.if_map()) out.emplace(k, canonical(e));
      return out;
    }
    case Value::Kind::kObject: {
      Map out;
      // On a key repeated in an Object, the last value wins.
      for (const base::ObjectMember& m : *v.if_object()) out.insert_or_assign(m.key, canonical(m.value));
      return out;
    }
    default:
      return v;
  }
}

bool isSet(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return *v.if_bool();
    case Value::Kind::kInt:
      return *v.if_int() != 0;
    case Value::Kind::kDouble:
      return *v.if_double() != 0;
    case Value::Kind::kNumber: {
      Result<double> d = base::ParseFloat(v.if_number()->text);
      // Number text that does not parse counts as set.
      return !d.ok() || *d != 0;
    }
    case Value::Kind::kString:
      return !v.if_string()->empty();
    default:
      // Lists, maps and objects count as set even when empty.
      return true;
  }
}

}  // namespace

std::string normalize(const Value* value) {
  if (value == nullptr) return "null";
  switch (value->kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return *value->if_bool() ? "bool:true" : "bool:false";
    case Value::Kind::kInt:
      return "num:" + base::FormatInt(*value->if_int());
    case Value::Kind::kDouble:
      return "num:" + base::FormatFloatPositional(*value->if_double());
    case Value::Kind::kNumber: {
      Result<double> d = base::ParseFloat(value->if_number()->text);
      // Unparseable number text falls back to the string tag, so it equals a text with the same
      // characters.
      return d.ok() ? "num:" + base::FormatFloatPositional(*d) : "str:" + value->if_number()->text;
    }
    case Value::Kind::kString: {
      const std::string& s = *value->if_string();
      double seconds = 0;
      // Any text of duration shape compares by its seconds, whatever the key: "1h" and "60m" both
      // give "dur:3600".
      if (durationSeconds(s, &seconds)) return "dur:" + base::FormatFloatPositional(seconds);
      return "str:" + s;
    }
    default:
      return "json:" + httpx::Encode(canonical(*value), httpx::PlainEscaping);
  }
}

bool differs(const Map& existing, const Map& desired) {
  for (const auto& [key, want] : desired) {
    auto it = existing.find(key);
    if (it == existing.end()) return true;
    if (normalize(&it->second) != normalize(&want)) return true;
  }
  // Only these two commands are checked for leftovers; when desired holds them, their values were
  // already compared above.
  for (std::string_view command : {"runOnInit", "runOnOnline"}) {
    if (desired.contains(command)) continue;
    auto it = existing.find(command);
    if (it != existing.end() && isSet(it->second)) return true;
  }
  return false;
}

}  // namespace vekplane::modules::stream
