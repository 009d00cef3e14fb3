/*
 * Parses template source in the style of Go's text/template into Trees: one for the top level and
 * one per define or block. A Lexer first turns the whole source into tokens, handling the trimming
 * delimiters "{{- " and " -}}", comments, strings, numbers and words. A recursive-descent Parser
 * then reads the tokens into nodes and pipelines, checking variable scope, function names and
 * nesting depth as it goes. Both throw Failure on error, and Parse turns that into an Error.
 * Tokens hold views into the source, so both classes live only within one Parse call.
 */
#include "view/parse.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "view/funcs.h"

namespace vekplane::view {

namespace {

// Nesting of control structures, definitions and parentheses within one
// file. Far beyond what a page needs; it keeps hostile input from exhausting
// the stack of the recursive parser and of the executor.
constexpr int kMaxDepth = 256;

enum class Tok {
  kText, kLeftDelim, kRightDelim, kSpace, kIdent, kIf, kElse, kEnd, kRange, kWith, kDefine,
  kBlock, kTemplate, kBool, kNil, kField, kDot, kVariable, kString, kNumber, kLeftParen,
  kRightParen, kPipe, kDeclare, kAssign, kComma, kEOF,
};

// src points into the text given to Parse. line is 1-based; col is the byte offset from the start
// of that line, 0-based.
struct Token {
  Tok type;
  std::string val;   // texts and strings: their content; fields: the name
  std::string_view src;  // the token as written, for messages
  int line;
  int col;
};

// The parser's failure: thrown inside this file only and turned into an
// Error by Parse, as Go's parser recovers its own panics.
struct Failure {
  std::string message;
};

// Only these four bytes count as space; any other control byte inside an action is a bad
// character.
bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) {
  auto u = static_cast<unsigned char>(c);
  // Any byte of 0x80 or above counts, so names may contain non-ASCII UTF-8 letters, taken byte by
  // byte.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpaceChar(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

// The content of a Go double-quoted string literal (quotes included in
// `lit`); false on a bad escape.
bool Unquote(std::string_view lit, std::string* out) {
  // The lexer passes only literals that start and end with a double quote.
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      // Bytes outside escapes are copied rune by rune.
      base::Rune r = base::DecodeRune(s, i);
      base::AppendRune(*out, r.r);
      i += r.width;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out->push_back('\a'); continue;
      case 'b': out->push_back('\b'); continue;
      case 'f': out->push_back('\f'); continue;
      case 'n': out->push_back('\n'); continue;
      case 'r': out->push_back('\r'); continue;
      case 't': out->push_back('\t'); continue;
      case 'v': out->push_back('\v'); continue;
      case '\\': out->push_back('\\'); continue;
      case '"': out->push_back('"'); continue;
      case 'x': case 'u': case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return false;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = base::HexValue(s[i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out->push_back(static_cast<char>(v));
        } else {
          // Surrogate halves and values past U+10FFFF have no UTF-8 form and are refused.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          base::AppendRune(*out, v);
        }
        continue;
      }
      default:
        // An octal escape is exactly three digits, such as \101; values above \377 do not fit a
        // byte and fail.
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) return false;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (size_t k = 0; k < 2; ++k) {
            if (s[i + k] < '0' || s[i + k] > '7') return false;
            v = v * 8 + static_cast<uint32_t>(s[i + k] - '0');
          }
          if (v > 255) return false;
          i += 2;
          out->push_back(static_cast<char>(v));
          continue;
        }
        return false;
    }
  }
  return true;
}

// Keeps a byte position, the current line and the offset where that line starts, so each token
// records its line and column. Run makes one pass and can be called once only, since it moves the
// token list out.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  std::vector<Token> Run() {
    bool trim_leading = false;
    while (true) {
      // Each round emits the text before the next "{{", then lexes one comment or action; with no
      // "{{" left, the rest is text and the loop ends.
      const size_t open = src_.find("{{", pos_);
      std::string_view text = src_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      // A trimming left delimiter needs the dash followed by a space, so "{{-3}}" stays an action
      // beginning with the number -3.
      const bool trim_trailing = open != std::string_view::npos && open + 3 < src_.size() &&
                                 src_[open + 2] == '-' && IsSpaceChar(src_[open + 3]);
      std::string_view kept = text;
      // trim_leading comes from the " -}}" of the previous action or comment.
      if (trim_leading) kept = TrimLeftSpace(kept);
      if (trim_trailing) kept = TrimRightSpace(kept);
      // Text trimmed down to nothing emits no token.
      if (!kept.empty()) Emit(Tok::kText, std::string(kept), kept);
      Advance(text.size());
      if (open == std::string_view::npos) break;
      const int line = line_;
      const int col = Col();
      Advance(trim_trailing ? 4 : 2);
      if (Rest().starts_with("/*")) {
        trim_leading = Comment();
        continue;
      }
      // Pushed directly with the line and column saved before Advance, since Emit would stamp the
      // position after the delimiter.
      tokens_.push_back(Token{Tok::kLeftDelim, "", src_.substr(open, 2), line, col});
      trim_leading = Action();
    }
    // An EOF token always ends the list, and the Parser relies on it to stop.
    Emit(Tok::kEOF, "", {});
    return std::move(tokens_);
  }

 private:
  std::string_view Rest() const { return src_.substr(pos_); }
  int Col() const { return static_cast<int>(pos_ - line_start_); }

  // All movement of pos_ goes through here, so every newline passed bumps line_ and moves
  // line_start_.
  void Advance(size_t n) {
    for (size_t end = pos_ + n; pos_ < end; ++pos_) {
      if (src_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
    }
  }

  void Emit(Tok type, std::string val, std::string_view src) {
    tokens_.push_back(Token{type, std::move(val), src, line_, Col()});
  }

  // The line reported is where the lexer stopped, which may be later than the line where the
  // action began.
  [[noreturn]] void Fail(std::string_view message) const {
    throw Failure{fmt::format("template: {}:{}: {}", name_, line_, message)};
  }

  // Whether the right delimiter starts here; *trim tells whether it is the
  // trimming " -}}".
  bool AtRightDelim(bool* trim) const {
    std::string_view rest = Rest();
    // Exactly one space byte before "-}}" makes a trimming right delimiter.
    if (rest.size() >= 4 && IsSpaceChar(rest[0]) && rest.substr(1, 3) == "-}}") {
      *trim = true;
      return true;
    }
    *trim = false;
    return rest.starts_with("}}");
  }

  // A comment that opens right after "{{" or "{{- " and ends right before
  // "}}" or " -}}". Returns whether the text after it is trimmed.
  bool Comment() {
    const size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) Fail("unclosed comment");
    Advance(close + 2 - pos_);
    bool trim = false;
    if (!AtRightDelim(&trim)) Fail("comment ends before closing delimiter");
    Advance(trim ? 4 : 2);
    return trim;
  }

  // The tokens up to and including the right delimiter; returns whether it
  // trims the text after it.
  bool Action() {
    // Parentheses are balanced within each action here, so the Parser never sees an unmatched one.
    int parens = 0;
    while (true) {
      if (pos_ >= src_.size()) Fail("unclosed action");
      bool trim = false;
      if (AtRightDelim(&trim)) {
        if (parens > 0) Fail("unclosed left paren");
        const size_t n = trim ? 4 : 2;
        Emit(Tok::kRightDelim, "", src_.substr(pos_, n));
        Advance(n);
        return trim;
      }
      const size_t start = pos_;
      const char c = src_[pos_];
      if (IsSpaceChar(c)) {
        // Stop before a space that belongs to a trimming " -}}".
        size_t end = pos_;
        // A run of spaces stops before the space that begins " -}}": in "x  -}}" the space token
        // holds one byte, and AtRightDelim then sees " -}}".
        while (end < src_.size() && IsSpaceChar(src_[end]) &&
               !src_.substr(end + 1).starts_with("-}}")) {
          ++end;
        }
        Emit(Tok::kSpace, "", src_.substr(start, end - start));
        Advance(end - start);
      } else if (c == '"') {
        size_t end = pos_ + 1;
        while (true) {
          // Double-quoted strings may not span lines.
          if (end >= src_.size() || src_[end] == '\n') Fail("unterminated quoted string");
          if (src_[end] == '\\') {
            if (end + 1 >= src_.size() || src_[end + 1] == '\n') Fail("unterminated quoted string");
            // A backslash skips the next byte, so \" does not end the literal; Unquote checks the
            // escape itself.
            end += 2;
            continue;
          }
          if (src_[end] == '"') break;
          ++end;
        }
        std::string_view lit = src_.substr(start, end + 1 - start);
        std::string val;
        if (!Unquote(lit, &val)) Fail(fmt::format("invalid syntax: {}", lit));
        Emit(Tok::kString, std::move(val), lit);
        Advance(lit.size());
      } else if (c == '`') {
        // Raw strings end at the next backquote, may span lines, and keep their content with no
        // escapes.
        const size_t end = src_.find('`', pos_ + 1);
        if (end == std::string_view::npos) Fail("unterminated raw quoted string");
        std::string_view lit = src_.substr(start, end + 1 - start);
        Emit(Tok::kString, std::string(lit.substr(1, lit.size() - 2)), lit);
        Advance(lit.size());
      } else if (c == '$') {
        // A lone "$" is a variable named "$".
        size_t end = pos_ + 1;
        while (end < src_.size() && IsIdentChar(src_[end])) ++end;
        std::string_view name = src_.substr(start, end - start);
        Emit(Tok::kVariable, std::string(name), name);
        Advance(name.size());
      } else if (c == '.' && !(pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
        // A dot followed by a digit goes to the number branch (".5"). Otherwise the name stops at
        // the next dot, so ".a.b" lexes as two field tokens, and a lone "." is the dot.
        size_t end = pos_ + 1;
        while (end < src_.size() && IsIdentChar(src_[end])) ++end;
        std::string_view field = src_.substr(start, end - start);
        if (field.size() == 1) {
          Emit(Tok::kDot, "", field);
        } else {
          Emit(Tok::kField, std::string(field.substr(1)), field);
        }
        Advance(field.size());
      } else if (IsDigit(c) || c == '.' ||
                 ((c == '+' || c == '-') && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
        // A sign counts only before a digit. The token takes identifier bytes and dots greedily,
        // as in "1e6" or "1.5"; Term decides whether it is a valid number.
        size_t end = pos_ + 1;
        while (end < src_.size() && (IsIdentChar(src_[end]) || src_[end] == '.')) ++end;
        std::string_view num = src_.substr(start, end - start);
        Emit(Tok::kNumber, std::string(num), num);
        Advance(num.size());
      } else if (IsIdentStart(c)) {
        size_t end = pos_ + 1;
        while (end < src_.size() && IsIdentChar(src_[end])) ++end;
        std::string_view word = src_.substr(start, end - start);
        // Keywords get their own types, true and false share kBool, and any other word is an
        // identifier that Term must find as a function.
        Emit(Keyword(word), std::string(word), word);
        Advance(word.size());
      } else {
        Tok type;
        size_t n = 1;
        switch (c) {
          case '(': type = Tok::kLeftParen; ++parens; break;
          case ')':
            // A closing paren with none open fails at once.
            if (--parens < 0) Fail("unexpected right paren");
            type = Tok::kRightParen;
            break;
          case '|': type = Tok::kPipe; break;
          case ',': type = Tok::kComma; break;
          // A lone "=" assigns; ":" must begin ":=".
          case '=': type = Tok::kAssign; break;
          case ':':
            if (pos_ + 1 >= src_.size() || src_[pos_ + 1] != '=') Fail("expected :=");
            type = Tok::kDeclare;
            n = 2;
            break;
          default:
            // Printable ASCII is shown with its character, other bytes by code only.
            if (c >= 0x20 && c < 0x7F) Fail(fmt::format("bad character U+{:04X} '{}'", static_cast<int>(c), c));
            Fail(fmt::format("bad character U+{:04X}", static_cast<unsigned char>(c)));
        }
        Emit(type, "", src_.substr(start, n));
        Advance(n);
      }
    }
  }

  static Tok Keyword(std::string_view w) {
    if (w == "if") return Tok::kIf;
    if (w == "else") return Tok::kElse;
    if (w == "end") return Tok::kEnd;
    if (w == "range") return Tok::kRange;
    if (w == "with") return Tok::kWith;
    if (w == "define") return Tok::kDefine;
    if (w == "block") return Tok::kBlock;
    if (w == "template") return Tok::kTemplate;
    if (w == "true" || w == "false") return Tok::kBool;
    if (w == "nil") return Tok::kNil;
    return Tok::kIdent;
  }

  // Views into the caller's name and source; the Lexer must not outlive them.
  std::string_view name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  std::vector<Token> tokens_;
};

// What ends a list of nodes.
struct Item {
  // kEnd and kElse report the {{end}} or {{else}} that stopped a List; kNode carries one parsed
  // node.
  enum class Kind { kNode, kEnd, kElse };
  Kind kind = Kind::kNode;
  Node node;
  bool else_if = false;  // {{else if ...}}: the "if" is still to be read
};

// Reads the token vector by the index i_, which never passes the final EOF. vars_ is the stack of
// variables in scope, cut back when a control structure ends; trees_ collects trees in the order
// Add receives them.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Token> tokens)
      : name_(name), tokens_(std::move(tokens)) {}

  std::vector<std::shared_ptr<const Tree>> Run() {
    auto top = NewTree(name_);
    // At the top level a "{{ define" is found by lookahead; otherwise i_ is restored so
    // TextOrAction re-reads the left delimiter.
    while (Peek().type != Tok::kEOF) {
      if (Peek().type == Tok::kLeftDelim) {
        const size_t save = i_;
        Next();
        if (NextNonSpace().type == Tok::kDefine) {
          Definition();
          continue;
        }
        i_ = save;
      }
      Item item = TextOrAction();
      if (item.kind == Item::Kind::kEnd) Fail("unexpected {{end}}");
      if (item.kind == Item::Kind::kElse) Fail("unexpected {{else}}");
      top->root.push_back(std::move(item.node));
    }
    // The top-level tree is added after every definition in the source.
    Add(std::move(top));
    return {trees_.begin(), trees_.end()};
  }

 private:
  const Token& Peek() const { return tokens_[i_]; }
  const Token& Next() {
    const Token& t = tokens_[i_];
    line_ = t.line;
    // Never steps past EOF, so repeated reads at the end keep returning it; line_ follows the
    // token read last.
    if (t.type != Tok::kEOF) ++i_;
    return t;
  }
  // Valid only right after a read that advanced.
  void Backup() { --i_; }
  const Token& NextNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Next();
  }
  const Token& PeekNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Peek();
  }

  [[noreturn]] void Fail(std::string_view message) const {
    throw Failure{fmt::format("template: {}:{}: {}", name_, line_, message)};
  }

  // Keywords show as <if> and the like; texts and other tokens show quoted.
  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::kEOF: return "EOF";
      case Tok::kText: return base::Quote(t.val);
      case Tok::kIf: case Tok::kElse: case Tok::kEnd: case Tok::kRange: case Tok::kWith:
      case Tok::kDefine: case Tok::kBlock: case Tok::kTemplate:
        return fmt::format("<{}>", t.val);
      default: return base::Quote(t.src);
    }
  }

  void Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Fail(fmt::format("unexpected {} in {}", Describe(t), context));
  }

  // One counter covers control structures, define and block bodies and parentheses alike.
  void Enter() {
    if (++depth_ > kMaxDepth) Fail(fmt::format("exceeded maximum template depth ({})", kMaxDepth));
  }
  void Leave() { --depth_; }

  std::shared_ptr<Tree> NewTree(std::string_view name) const {
    auto tree = std::make_shared<Tree>();
    tree->name = std::string(name);
    // Every tree records the file's name, while name holds the define's own name.
    tree->parse_name = name_;
    return tree;
  }

  // Within one file a name may be defined once; a definition with nothing in
  // it yields to one with content, as in Go.
  void Add(std::shared_ptr<Tree> tree) {
    // A tree counts as empty when it holds only text nodes that are all whitespace.
    tree->empty = true;
    for (const Node& n : tree->root) {
      if (n.kind != Node::Kind::kText || !base::TrimSpace(n.text).empty()) tree->empty = false;
    }
    for (auto& existing : trees_) {
      if (existing->name != tree->name) continue;
      // An empty existing tree is replaced, an empty newcomer is dropped without error, and two
      // non-empty ones fail. For example, defining "a" as "  " and then as "x" keeps "x".
      if (existing->empty) {
        existing = std::move(tree);
      } else if (!tree->empty) {
        Fail(fmt::format("template: multiple definition of template {}", base::Quote(tree->name)));
      }
      return;
    }
    trees_.push_back(std::move(tree));
  }

  // Only presence matters, so shadowing needs no handling here.
  void CheckVar(const std::string& name) const {
    for (const std::string& v : vars_) {
      if (v == name) return;
    }
    Fail(fmt::format("undefined variable {}", base::Quote(name)));
  }

  // {{define "name"}} ... {{end}}, after the "define".
  void Definition() {
    const Token& name = NextNonSpace();
    // The name must be a string literal, not a pipeline.
    if (name.type != Tok::kString) Fail("unexpected " + Describe(name) + " in define clause");
    auto tree = NewTree(name.val);
    Expect(Tok::kRightDelim, "define clause");
    Body(tree.get(), "define clause");
    Add(std::move(tree));
  }

  // The list of a define or block: its own variable scope, ended by {{end}}.
  void Body(Tree* tree, std::string_view context) {
    Enter();
    // A body sees only "$"; the enclosing variables are hidden until it ends and are then
    // restored.
    std::vector<std::string> outer = std::exchange(vars_, {"$"});
    Item end = List(&tree->root);
    if (end.kind != Item::Kind::kEnd) Fail(fmt::format("unexpected {{{{else}}}} in {}", context));
    vars_ = std::move(outer);
    Leave();
  }

  Item List(std::vector<Node>* list) {
    while (true) {
      // Reaching EOF inside any list means some {{end}} is missing.
      if (Peek().type == Tok::kEOF) Fail("unexpected EOF");
      Item item = TextOrAction();
      if (item.kind != Item::Kind::kNode) return item;
      list->push_back(std::move(item.node));
    }
  }

  Item TextOrAction() {
    const Token& t = Next();
    if (t.type == Tok::kText) {
      Item item;
      item.node.kind = Node::Kind::kText;
      item.node.text = t.val;
      item.node.line = t.line;
      return item;
    }
    if (t.type == Tok::kLeftDelim) return Action();
    Fail("unexpected " + Describe(t) + " in input");
  }

  Item Action() {
    const Token& t = NextNonSpace();
    Item item;
    switch (t.type) {
      case Tok::kBlock: item.node = Block(t); return item;
      case Tok::kElse:
        item.kind = Item::Kind::kElse;
        // For "else if" only the keyword is peeked; Control reads the "if" and its pipeline.
        if (PeekNonSpace().type == Tok::kIf) {
          item.else_if = true;
        } else {
          Expect(Tok::kRightDelim, "else");
        }
        return item;
      case Tok::kEnd:
        item.kind = Item::Kind::kEnd;
        Expect(Tok::kRightDelim, "end");
        return item;
      case Tok::kIf: item.node = Control(Node::Kind::kIf, "if", t); return item;
      case Tok::kRange: item.node = Control(Node::Kind::kRange, "range", t); return item;
      case Tok::kWith: item.node = Control(Node::Kind::kWith, "with", t); return item;
      case Tok::kTemplate: item.node = TemplateCall(t); return item;
      default:
        // Puts back the first non-space token so that Pipe reads it.
        Backup();
        item.node.kind = Node::Kind::kAction;
        item.node.line = t.line;
        item.node.col = t.col;
        item.node.pipe = Pipe("command", Tok::kRightDelim);
        return item;
    }
  }

  Node Control(Node::Kind kind, std::string_view context, const Token& keyword) {
    Enter();
    Node n;
    n.kind = kind;
    n.line = keyword.line;
    n.col = keyword.col;
    // Variables declared by the pipeline stay visible in the list and in else; cutting back to
    // mark removes them and every inner one when the structure ends.
    const size_t mark = vars_.size();
    n.pipe = Pipe(context, Tok::kRightDelim);
    const size_t scope = vars_.size();
    Item next = List(&n.list);
    if (next.kind == Item::Kind::kElse) {
      n.has_else = true;
      // Drops variables declared in the first list before the else list is read. With {{if $x :=
      // .A}}{{$y := 1}}{{else}}, $x is still visible after else but $y is not.
      vars_.resize(scope);
      // {{else if}} becomes a nested if node, the only entry of else_list; that nested Control
      // reads the chain's single {{end}}.
      if (next.else_if) {
        // Only if accepts an else-if chain.
        if (kind != Node::Kind::kIf) Fail(fmt::format("unexpected <if> in {}", context));
        const Token& if_keyword = NextNonSpace();
        n.else_list.push_back(Control(Node::Kind::kIf, "if", if_keyword));
      } else if (List(&n.else_list).kind != Item::Kind::kEnd) {
        Fail("expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    Leave();
    return n;
  }

  Node TemplateCall(const Token& keyword) {
    const Token& name = NextNonSpace();
    if (name.type != Tok::kString) Fail("unexpected " + Describe(name) + " in template clause");
    Node n;
    n.kind = Node::Kind::kTemplate;
    n.line = keyword.line;
    n.col = keyword.col;
    n.text = name.val;
    // With no pipeline the right delimiter is consumed here; otherwise it is put back for Pipe.
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      n.pipe = Pipe("template clause", Tok::kRightDelim);
    }
    return n;
  }

  // {{block "name" pipeline}} default {{end}}: defines "name" and calls it.
  Node Block(const Token& keyword) {
    const Token& name = NextNonSpace();
    if (name.type != Tok::kString) Fail("unexpected " + Describe(name) + " in block clause");
    Node n;
    n.kind = Node::Kind::kTemplate;
    n.line = keyword.line;
    n.col = keyword.col;
    n.text = name.val;
    // Unlike template, block needs a pipeline, since Pipe fails on an empty one; the body is
    // parsed after it and added as its own tree.
    n.pipe = Pipe("block clause", Tok::kRightDelim);
    auto tree = NewTree(name.val);
    Body(tree.get(), "block clause");
    Add(std::move(tree));
    return n;
  }

  // Reads an optional declaration prefix ("$x :=", "$x =", or range's "$i, $v :="), rewinding when
  // the variable is only an operand, then reads commands up to the end token, which it consumes.
  std::shared_ptr<const Pipeline> Pipe(std::string_view context, Tok end) {
    auto pipe = std::make_shared<Pipeline>();
    if (PeekNonSpace().type == Tok::kVariable) {
      const size_t save = i_;
      const Token& v = Next();
      const Token& after = PeekNonSpace();
      if (after.type == Tok::kDeclare || after.type == Tok::kAssign) {
        pipe->assign = Next().type == Tok::kAssign;
        pipe->decl.push_back(v.val);
      } else if (after.type == Tok::kComma) {
        Next();
        if (context != "range") Fail(fmt::format("too many declarations in {}", context));
        const Token& v2 = NextNonSpace();
        if (v2.type != Tok::kVariable) Fail("range can only initialize variables");
        if (NextNonSpace().type != Tok::kDeclare) Fail("range can only initialize variables");
        pipe->decl = {v.val, v2.val};
      } else {
        i_ = save;
      }
    }
    // An assignment must target a variable already in scope; range may only declare.
    if (pipe->assign) {
      if (context == "range") Fail("range can only initialize variables");
      CheckVar(pipe->decl[0]);
    }
    while (true) {
      const Token& t = PeekNonSpace();
      if (t.type == end) {
        Next();
        break;
      }
      switch (t.type) {
        case Tok::kBool: case Tok::kDot: case Tok::kField: case Tok::kIdent: case Tok::kNil:
        case Tok::kNumber: case Tok::kString: case Tok::kVariable: case Tok::kLeftParen:
          pipe->cmds.push_back(ParseCommand());
          continue;
        default:
          Fail("unexpected " + Describe(t) + " in " + std::string(context));
      }
    }
    if (pipe->cmds.empty()) Fail(fmt::format("missing value for {}", context));
    // Only the first stage may start with a non-function, and then it must stand alone: "{{.A |
    // .B}}" and "{{.A 1}}" fail. A bare nil is refused as a command, though nil may be an
    // argument.
    for (size_t k = 0; k < pipe->cmds.size(); ++k) {
      const Operand& first = pipe->cmds[k].args[0];
      if (first.kind == Operand::Kind::kFunc) continue;
      if (k > 0) Fail(fmt::format("non executable command in pipeline stage {}", k + 1));
      if (pipe->cmds[k].args.size() > 1) Fail("can't give argument to non-function");
      if (first.kind == Operand::Kind::kLiteral && first.literal.is_null()) Fail("nil is not a command");
    }
    // Names enter scope only after the whole pipeline, so "{{$x := $x}}" fails unless an outer $x
    // exists.
    if (!pipe->assign) {
      for (const std::string& name : pipe->decl) vars_.push_back(name);
    }
    return pipe;
  }

  // Operands are separated by spaces. A pipe ends the command and is consumed, while a right
  // delimiter or paren is put back for Pipe.
  Command ParseCommand() {
    Command cmd;
    while (true) {
      PeekNonSpace();
      // ParseOperand yields nothing when the token is not a term; the check below then reports
      // that token.
      if (std::optional<Operand> op = ParseOperand()) cmd.args.push_back(std::move(*op));
      const Token& t = Next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Backup();
      } else if (t.type != Tok::kPipe) {
        Fail("unexpected " + Describe(t) + " in operand");
      }
      break;
    }
    if (cmd.args.empty()) Fail("empty command");
    return cmd;
  }

  // Field chains may follow a field, a variable or a parenthesized pipeline, as in ".a.b", "$x.a"
  // or "(f).a"; after any other term they fail.
  std::optional<Operand> ParseOperand() {
    std::optional<Operand> op = Term();
    if (!op || Peek().type != Tok::kField) return op;
    if (op->kind != Operand::Kind::kField && op->kind != Operand::Kind::kVariable &&
        op->kind != Operand::Kind::kPipeline) {
      // The term was a single token, the one read last.
      Fail("unexpected . after term " + Describe(tokens_[i_ - 1]));
    }
    while (Peek().type == Tok::kField) op->fields.push_back(Next().val);
    return op;
  }

  std::optional<Operand> Term() {
    const Token& t = NextNonSpace();
    Operand op;
    switch (t.type) {
      case Tok::kIdent:
        op.kind = Operand::Kind::kFunc;
        op.func = FindFunc(t.val);
        // The table is fixed, so an unknown name fails at parse time.
        if (op.func == nullptr) Fail(fmt::format("function {} not defined", base::Quote(t.val)));
        op.name = t.val;
        return op;
      case Tok::kDot:
        op.kind = Operand::Kind::kDot;
        return op;
      case Tok::kNil:
        // A default Value, which Pipe refuses as a command but which may stand as an argument.
        op.kind = Operand::Kind::kLiteral;
        return op;
      case Tok::kVariable:
        // Variables are checked against the scope at parse time.
        CheckVar(t.val);
        op.kind = Operand::Kind::kVariable;
        op.name = t.val;
        return op;
      case Tok::kField:
        op.kind = Operand::Kind::kField;
        op.fields.push_back(t.val);
        return op;
      case Tok::kBool:
        op.kind = Operand::Kind::kLiteral;
        op.literal = Value(t.val == "true");
        return op;
      case Tok::kNumber: {
        // Only text that base::ParseInt accepts becomes a literal, always as an integer.
        Result<int64_t> n = base::ParseInt(t.val);
        if (!n.ok()) Fail(fmt::format("bad number syntax: {}", base::Quote(t.val)));
        op.kind = Operand::Kind::kLiteral;
        op.literal = Value(*n);
        return op;
      }
      case Tok::kString:
        op.kind = Operand::Kind::kLiteral;
        op.literal = Value(t.val);
        return op;
      case Tok::kLeftParen:
        // Parentheses count toward the depth limit.
        Enter();
        op.kind = Operand::Kind::kPipeline;
        op.pipe = Pipe("parenthesized pipeline", Tok::kRightParen);
        Leave();
        return op;
      default:
        // Leaves the token for the caller, which decides whether it ends the command.
        Backup();
        return std::nullopt;
    }
  }

  std::string name_;
  std::vector<Token> tokens_;
  size_t i_ = 0;
  int line_ = 1;  // line of the token read last, for messages
  int depth_ = 0;
  std::vector<std::string> vars_{"$"};  // variables in scope, innermost last
  std::vector<std::shared_ptr<Tree>> trees_;
};

}  // namespace

// Lexes the whole text before parsing, so a lexical error anywhere is reported even when an
// earlier part would also fail to parse. On success it returns the trees in the order Add placed
// them. The top level comes after all definitions unless it replaced an earlier empty one.
Result<std::vector<std::shared_ptr<const Tree>>> Parse(std::string_view name,
                                                      std::string_view text) {
  try {
    Lexer lexer(name, text);
    Parser parser(name, lexer.Run());
    return parser.Run();
  } catch (const Failure& f) {
    return Error(f.message);
  }
}

}  // namespace vekplane::view
