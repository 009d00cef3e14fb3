#include "httpx/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vekplane::httpx {

namespace {

// For each combination of the switches, the bytes that cannot be copied as
// they stand: 1 for an ASCII byte with an escape, 2 for a byte that starts a
// non-ASCII character to escape.
using ByteTable = std::array<uint8_t, 256>;

constexpr ByteTable MakeTable(bool slash, bool non_ascii, bool html) {
  ByteTable t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (slash) t['/'] = 1;
  if (html) t['<'] = t['>'] = t['&'] = t['\''] = 1;
  if (non_ascii) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  }
  return t;
}

constexpr std::array<ByteTable, 8> kTables = {
    MakeTable(false, false, false), MakeTable(false, false, true), MakeTable(false, true, false),
    MakeTable(false, true, true),   MakeTable(true, false, false), MakeTable(true, false, true),
    MakeTable(true, true, false),   MakeTable(true, true, true),
};

// "000102...ff": the two lower-case hex digits of every byte.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = base::HexDigit(b >> 4);
    t[2 * b + 1] = base::HexDigit(b);
  }
  return t;
}();

// The escape of each ASCII byte that has one; the double quote is \" or,
// with HexEscapeHTML, \u0022 like the other HTML characters.
struct EscapeText {
  char text[8];
  uint8_t len;
};

constexpr std::array<EscapeText, 256> MakeEscapes(bool html) {
  std::array<EscapeText, 256> t{};
  auto set = [&t](unsigned char c, std::string_view text) {
    for (size_t k = 0; k < text.size(); ++k) t[c].text[k] = text[k];
    t[c].len = static_cast<uint8_t>(text.size());
  };
  for (int c = 0; c < 0x20; ++c) {
    const char u[] = {'\\', 'u', '0', '0', base::HexDigit(c >> 4), base::HexDigit(c)};
    set(static_cast<unsigned char>(c), std::string_view(u, 6));
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('\\', "\\\\");
  set('/', "\\/");
  set('"', html ? "\\u0022" : "\\\"");
  set('<', "\\u003C");
  set('>', "\\u003E");
  set('&', "\\u0026");
  set('\'', "\\u0027");
  return t;
}

constexpr std::array<EscapeText, 256> kEscapes = MakeEscapes(false);
constexpr std::array<EscapeText, 256> kHTMLEscapes = MakeEscapes(true);

// Writes members and elements as they are visited into one growing buffer.
// Room is taken once for a whole string (or a 4 KiB chunk of it) and bytes
// are then stored without further checks; the buffer grows with realloc,
// which neither clears the new room nor, at the top of the heap, copies, and
// is copied into the result once. Together with the sixteen-byte scan for
// bytes to escape this keeps large lists close to Boost.JSON's writer.
class Encoder {
 public:
  explicit Encoder(Escaping e)
      : e_(e),
        table_(kTables[(e.EscapeSlash ? 4 : 0) | (e.EscapeNonASCII ? 2 : 0) |
                       (e.HexEscapeHTML ? 1 : 0)]) {}

  // Containers are walked with an explicit stack rather than by recursion:
  // input may nest 10,000 levels, and encoding must not need a call stack
  // that deep.
  void Write(const Value& root) {
    if (!IsOpenContainer(root)) {
      WriteLeaf(root);
      return;
    }
    Open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const int depth = static_cast<int>(stack_.size());
      const Value* child = nullptr;
      std::string_view key;
      bool has_key = false;
      if (const List* l = f.v->if_list()) {
        if (f.i < l->size()) child = &(*l)[f.i];
      } else if (const Object* o = f.v->if_object()) {
        if (f.i < o->Len()) {
          const base::ObjectMember& m = *(o->begin() + static_cast<std::ptrdiff_t>(f.i));
          child = &m.value;
          key = m.key;
          has_key = true;
        }
      } else if (f.it != f.v->if_map()->end()) {
        child = &f.it->second;
        key = f.it->first;
        has_key = true;
        ++f.it;
      }
      if (child == nullptr) {
        Indent(depth - 1);
        Put(f.v->is_list() ? ']' : '}');
        stack_.pop_back();
        continue;
      }
      if (f.i++ > 0) Put(',');
      Indent(depth);
      if (has_key) WriteString(key, e_.Pretty ? kColonSpace : kColon);
      if (IsOpenContainer(*child)) {
        Open(*child);  // f is not used past here: the push may move it
      } else {
        WriteLeaf(*child);
      }
    }
  }

  std::string Take() const { return std::string(buf_.get(), len_); }

 private:
  // Room for n more bytes at the write position.
  [[gnu::always_inline]] char* Room(size_t n) {
    if (cap_ - len_ < n) Grow(n);
    return buf_.get() + len_;
  }

  [[gnu::noinline]] void Grow(size_t n) {
    size_t want = cap_ * 2;
    if (want < len_ + n) want = len_ + n;
    if (want < 256) want = 256;
    char* grown = static_cast<char*>(std::realloc(buf_.get(), want));
    if (grown == nullptr) throw std::bad_alloc();  // as std::string would
    buf_.release();
    buf_.reset(grown);
    cap_ = want;
  }

  [[gnu::always_inline]] void Put(char c) {
    *Room(1) = c;
    ++len_;
  }

  [[gnu::always_inline]] void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    len_ += s.size();
  }

  void Indent(int depth) {
    if (!e_.Pretty) return;
    const size_t n = static_cast<size_t>(depth) * 4;
    char* o = Room(n + 1);
    o[0] = '\n';
    std::memset(o + 1, ' ', n);
    len_ += n + 1;
  }

  // A list, map or Object with members; empty ones are written as leaves.
  static bool IsOpenContainer(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kList: return !v.if_list()->empty();
      case Value::Kind::kMap: return !v.if_map()->empty();
      case Value::Kind::kObject: return !v.if_object()->empty();
      default: return false;
    }
  }

  void Open(const Value& v) {
    Frame f{&v, 0, {}};
    if (const Map* m = v.if_map()) f.it = m->begin();
    Put(v.is_list() ? '[' : '{');
    stack_.push_back(f);
  }

  void WriteLeaf(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        Put("null");
        return;
      case Value::Kind::kBool:
        Put(*v.if_bool() ? std::string_view("true") : std::string_view("false"));
        return;
      case Value::Kind::kInt:
        WriteInt(*v.if_int());
        return;
      case Value::Kind::kDouble:
        WriteFloat(*v.if_double());
        return;
      case Value::Kind::kString:
        WriteString(*v.if_string());
        return;
      case Value::Kind::kNumber:
        Put(v.if_number()->text);
        return;
      case Value::Kind::kList:
        Put("[]");
        return;
      case Value::Kind::kMap:
      case Value::Kind::kObject:
        Put("{}");
        return;
    }
  }

  void WriteInt(int64_t i) {
    char* o = Room(20);
    len_ += static_cast<size_t>(std::to_chars(o, o + 20, i).ptr - o);
  }

  void WriteFloat(double d) {
    if (!std::isfinite(d)) {
      Put('0');
      return;
    }
    char* o = Room(base::kMaxFloatPositional + 2);
    const size_t n = base::FormatFloatPositionalTo(d, o);
    len_ += n;
    if (std::find(o, o + n, '.') == o + n) Put(".0");
  }

  static void UnicodeEscape(char* o, char32_t c) {
    std::memcpy(o, "\\u", 2);
    std::memcpy(o + 2, &kHexPairs[2 * ((c >> 8) & 0xFF)], 2);
    std::memcpy(o + 4, &kHexPairs[2 * (c & 0xFF)], 2);
  }

  // The escape of an ASCII byte the table marks; returns its length. Stores
  // eight bytes, which the room taken for every escape allows.
  size_t ASCIIEscape(char* o, unsigned char c) const {
    const EscapeText& e = (e_.HexEscapeHTML ? kHTMLEscapes : kEscapes)[c];
    std::memcpy(o, e.text, 8);
    return e.len;
  }

  // The string form of `s`, then `after` (a key's colon).
  void WriteString(std::string_view s, std::string_view after = {}) {
    const auto* const base = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
#if defined(__SSE2__)
    // Most strings (keys above all) are short and need no escape: one test
    // of all their bytes, one copy.
    if (n < 16 && SpecialMask(ShortBytes(base, n)) == 0) {
      char* o = Room(n + 2 + after.size());
      char* const start = o;
      *o++ = '"';
      o = CopyShort(o, base, n);
      *o++ = '"';
      for (char ch : after) *o++ = ch;
      len_ += static_cast<size_t>(o - start);
      return;
    }
#endif
    // Locals, not members: stores through `o` could alias the members and
    // would force them to be read again after every byte.
    const uint8_t* const table = table_.data();
    size_t i = 0;
    bool opened = false;
    do {
      // One capacity check per chunk: no byte grows by more than six times,
      // and a character that starts inside the chunk adds at most twelve;
      // the quotes and `after` fit in the sixteen more.
      const size_t end = i + std::min<size_t>(n - i, kChunk);
      char* const start = Room((end - i) * 6 + 16 + after.size());
      char* o = start;
      if (!opened) *o++ = '"';
      opened = true;
#if defined(__SSE2__)
      // Sixteen bytes at a time: the plain runs between the marked bytes
      // are copied whole, the marked ones escaped. The last block of a
      // string of 16 bytes or more overlaps the one before it, its bytes
      // already written left out of its mask.
      while (end >= 16 && i < end) {
        const size_t block = i + 16 <= end ? i : end - 16;
        unsigned mask = SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + block)));
        mask &= ~0u << (i - block);
        if (mask == 0 && i == block) {
          std::memcpy(o, base + i, 16);
          o += 16;
          i += 16;
          continue;
        }
        while (mask != 0) {
          const size_t k = block + static_cast<size_t>(__builtin_ctz(mask));
          o = CopyShort(o, base + i, k - i);
          i = k;
          o = Escape(o, s, i);
          const size_t done = i - block;  // an escaped character may end past the block
          mask = done >= 16 ? 0 : mask & (~0u << done);
        }
        if (i < block + 16) {
          o = CopyShort(o, base + i, block + 16 - i);
          i = block + 16;
        }
      }
#endif
      while (i < end) {
        const unsigned char c = base[i];
        if (table[c] == 0) {
          *o++ = static_cast<char>(c);
          ++i;
        } else {
          o = Escape(o, s, i);
        }
      }
      if (i >= n) {
        *o++ = '"';
        for (char ch : after) *o++ = ch;
      }
      len_ += static_cast<size_t>(o - start);
    } while (i < n);
  }

  // Copies n < 16 bytes without a call, reading only [p, p + n).
  [[gnu::always_inline]] static char* CopyShort(char* o, const unsigned char* p, size_t n) {
    if (n >= 8) {
      std::memcpy(o, p, 8);
      std::memcpy(o + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(o, p, 4);
      std::memcpy(o + n - 4, p + n - 4, 4);
    } else {
      for (size_t k = 0; k < n; ++k) o[k] = static_cast<char>(p[k]);
    }
    return o + n;
  }

  // Writes the escape of the character at s[i], which the table marks, and
  // moves i past it.
  [[gnu::always_inline]] char* Escape(char* o, std::string_view s, size_t& i) const {
    const auto c = static_cast<unsigned char>(s[i]);
    if (table_[c] == 1) {
      ++i;
      return o + ASCIIEscape(o, c);
    }
    // Two-byte characters (Latin, Greek, Cyrillic, Arabic, ...) are the
    // common case; the rest takes the general decoder.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      UnicodeEscape(o, static_cast<char32_t>((c & 0x1F) << 6 | (s[i + 1] & 0x3F)));
      i += 2;
      return o + 6;
    }
    const base::Rune r = base::DecodeRune(s, i);
    i += r.width;
    if (r.r < 0x10000) {
      UnicodeEscape(o, r.r);
      return o + 6;
    }
    const char32_t v = r.r - 0x10000;
    UnicodeEscape(o, 0xD800 + (v >> 10));
    UnicodeEscape(o + 6, 0xDC00 + (v & 0x3FF));
    return o + 12;
  }

#if defined(__SSE2__)
  // Bit k is set when byte k of v is one the table marks.
  unsigned SpecialMask(__m128i v) const {
    auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Unsigned v < 0x20: min(v, 0x1F) == v.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    __m128i m = _mm_or_si128(control, _mm_or_si128(eq('"'), eq('\\')));
    if (e_.EscapeSlash) m = _mm_or_si128(m, eq('/'));
    if (e_.HexEscapeHTML) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(eq('<'), eq('>')),
                                       _mm_or_si128(eq('&'), eq('\''))));
    }
    if (e_.EscapeNonASCII) m = _mm_or_si128(m, v);  // the high bit marks bytes above 0x7F
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }

  // Every byte of p[0, n), n < 16, somewhere in one register (some twice),
  // read without touching a byte past the end; "" gives a register of "a".
  static __m128i ShortBytes(const unsigned char* p, size_t n) {
    if (n >= 8) {
      uint64_t lo, hi;
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + n - 8, 8);
      return _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
    }
    uint32_t word;
    if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return _mm_set_epi32(static_cast<int>(hi), static_cast<int>(lo), static_cast<int>(hi),
                           static_cast<int>(lo));
    }
    if (n == 0) return _mm_set1_epi8('a');
    word = uint32_t{p[0]} | uint32_t{p[n / 2]} << 8 | uint32_t{p[n - 1]} << 16 | uint32_t{p[0]} << 24;
    return _mm_set1_epi32(static_cast<int>(word));
  }
#endif

  static constexpr std::string_view kColon = ":";
  static constexpr std::string_view kColonSpace = ": ";
  static constexpr size_t kChunk = 4096;

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  // A container being written and how far: the index of its next member
  // (lists, Objects) and, for maps, the iterator to it.
  struct Frame {
    const Value* v;
    size_t i;
    Map::const_iterator it;
  };

  const Escaping e_;
  const ByteTable& table_;
  std::vector<Frame> stack_;
  std::unique_ptr<char, Free> buf_;  // cap_ bytes, of which [0, len_) are written
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace

std::string Encode(const Value& v, Escaping escaping) {
  Encoder enc(escaping);
  enc.Write(v);
  return enc.Take();
}

Value Timestamp(std::optional<Time> t) {
  if (!t) return Value();
  return Value(base::FormatMicroZ(*t));
}

std::string ISO8601(Time t) { return base::FormatISO8601(t); }

std::string RFC3339(Time t) { return base::FormatISO8601(t); }

}  // namespace vekplane::httpx
