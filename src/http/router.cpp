/*
 * Keeps registered routes in a tree of Nodes, one level per path segment, where each node has
 * literal children, parameter children and an optional rest child for "*". Groups carry a prefix,
 * layers and a body limit, and hand them to Router::Add. Add parses the pattern with Segments,
 * creates nodes along the way, wraps the handler in its layers and stores the Route in routes_,
 * which owns it while nodes keep only pointers. Find splits the raw path and walks the tree
 * depth-first with backtracking, collecting parameters. When no route answers, it returns the
 * methods seen at matching endpoints.
 */
#include "http/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/text.h"

namespace vekplane::http {

namespace {

// One segment of a pattern.
struct Segment {
  enum Kind { kLiteral, kParam, kRest } kind = kLiteral;
  // Holds the literal text for kLiteral and the parameter's name for kParam.
  std::string text;    // literal text; the parameter's name
  std::string expr;    // the parameter's expression, empty when none
  std::string suffix;  // literal text after the parameter
};

// Only ASCII letters, digits and underscore are allowed in a name.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits `pattern` at the "/" that lie outside braces.
Error Segments(std::string_view pattern, std::vector<Segment>* out) {
  // The pattern "/" yields one empty part, so the root route is the literal "" segment. SplitRaw
  // gives the same empty segment for the path "/".
  if (pattern.empty() || pattern[0] != '/') return Error("pattern must begin with \"/\"");
  std::vector<std::string_view> parts;
  size_t start = 1;
  int depth = 0;
  // Running to i == size flushes the final part. A trailing slash, as in "/a/", therefore adds an
  // empty last segment.
  for (size_t i = 1; i <= pattern.size(); i++) {
    if (i == pattern.size() || (pattern[i] == '/' && depth == 0)) {
      parts.push_back(pattern.substr(start, i - start));
      start = i + 1;
      continue;
    }
    if (pattern[i] == '{') depth++;
    if (pattern[i] == '}' && --depth < 0) return Error("unbalanced \"}\"");
  }
  if (depth != 0) return Error("unbalanced \"{\"");
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view p = parts[i];
    Segment s;
    if (p == "*") {
      if (i + 1 != parts.size()) return Error("\"*\" must be the last segment");
      s.kind = Segment::kRest;
    } else if (!p.empty() && p[0] == '{') {
      // The closing brace of the parameter: braces inside balance.
      size_t close = 0;
      // Counting nested braces makes close land on the outer one. For "{id:[0-9]{2}}x" this gives
      // name "id", expression "[0-9]{2}" and suffix "x".
      int d = 0;
      for (size_t j = 0; j < p.size(); j++) {
        if (p[j] == '{') d++;
        if (p[j] == '}' && --d == 0) {
          close = j;
          break;
        }
      }
      std::string_view inner = p.substr(1, close - 1);
      // Only the first colon splits, so the expression may itself contain colons.
      size_t colon = inner.find(':');
      std::string_view name = inner.substr(0, colon);
      if (name.empty() || !std::all_of(name.begin(), name.end(), NameChar))
        return Error("bad parameter name");
      s.kind = Segment::kParam;
      s.text = std::string(name);
      if (colon != std::string_view::npos) {
        s.expr = std::string(inner.substr(colon + 1));
        if (s.expr.empty()) return Error("empty parameter expression");
        // Compiled here only to reject bad expressions early; Add compiles it again. The
        // non-capturing group keeps alternations whole once FullMatch anchors them.
        RE2 re("(?:" + s.expr + ")", RE2::Quiet);
        if (!re.ok()) return Error("bad parameter expression: " + re.error());
      }
      s.suffix = std::string(p.substr(close + 1));
      if (s.suffix.find_first_of("{}") != std::string::npos)
        return Error("one parameter per segment");
    } else {
      // A parameter must open its segment. Text such as "x{id}" reaches this branch and is
      // rejected.
      if (p.find_first_of("{}") != std::string_view::npos) return Error("stray brace");
      s.text = std::string(p);
    }
    out->push_back(std::move(s));
  }
  return Error();
}

// The caller guarantees a leading "/". Segments stay escaped here; Walk unescapes each candidate
// value itself.
void SplitRaw(std::string_view path, std::vector<std::string_view>* out) {
  size_t start = 1;
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      out->push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

struct Router::Node {
  struct Param {
    std::string name;
    std::string expr;
    std::string suffix;
    std::unique_ptr<RE2> re;  // null: any non-empty text
    std::unique_ptr<Node> next;
  };
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::vector<Param> params;  // registration order
  std::unique_ptr<Node> rest;  // the endpoint of a "*" segment
  // Maps each method to its Route, which routes_ owns.
  std::map<std::string, const Route*, std::less<>> methods;
};

// Checks a pattern with the same parser Add uses, without registering anything.
Error CheckPattern(std::string_view pattern) {
  std::vector<Segment> segs;
  return Segments(pattern, &segs);
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

// Returns a new Group with the extra layers appended after the existing ones; this Group is
// unchanged.
Group Group::With(std::vector<Layer> layers) const {
  std::vector<Layer> all = layers_;
  for (Layer& l : layers) all.push_back(std::move(l));
  return Group(router_, prefix_, std::move(all), body_limit_);
}

// Prefixes are joined as raw text, so "/api" mounted with "/v1" gives "/api/v1".
Group Group::Mount(std::string_view prefix) const {
  return Group(router_, prefix_ + std::string(prefix), layers_, body_limit_);
}

Group Group::WithBodyLimit(uint64_t bytes) const { return Group(router_, prefix_, layers_, bytes); }

Route& Group::Handle(std::string_view method, std::string_view pattern, httpd::Handler handler,
                     std::vector<Layer> layers, std::string_view name, int64_t throttle) {
  // The group's layers come before the route's own, so group middleware runs first.
  std::vector<Layer> all = layers_;
  for (Layer& l : layers) all.push_back(std::move(l));
  Route& r = router_->Add(std::string(method), prefix_ + std::string(pattern), std::move(handler),
                          std::move(all), std::string(name), throttle);
  r.BodyLimit = body_limit_;
  return r;
}

Route& Router::Add(std::string method, std::string pattern, httpd::Handler handler,
                   std::vector<Layer> layers, std::string name, int64_t throttle) {
  std::vector<Segment> segs;
  // A malformed pattern is a startup error, and the process aborts naming the route.
  if (Error err = Segments(pattern, &segs)) {
    std::fprintf(stderr, "route %s %s: %s\n", method.c_str(), pattern.c_str(),
                 err.Message().c_str());
    std::abort();
  }
  Node* n = root_.get();
  for (const Segment& s : segs) {
    switch (s.kind) {
      case Segment::kLiteral: {
        auto it = n->literals.find(s.text);
        if (it == n->literals.end())
          it = n->literals.emplace(s.text, std::make_unique<Node>()).first;
        n = it->second.get();
        break;
      }
      case Segment::kParam: {
        Node::Param* found = nullptr;
        // Parameters share a branch only when name, expression and suffix all match. Otherwise
        // they become siblings, tried in registration order.
        for (Node::Param& p : n->params)
          if (p.name == s.text && p.expr == s.expr && p.suffix == s.suffix) found = &p;
        if (found == nullptr) {
          Node::Param p;
          p.name = s.text;
          p.expr = s.expr;
          p.suffix = s.suffix;
          if (!s.expr.empty()) p.re = std::make_unique<RE2>("(?:" + s.expr + ")");
          p.next = std::make_unique<Node>();
          n->params.push_back(std::move(p));
          found = &n->params.back();
        }
        n = found->next.get();
        break;
      }
      case Segment::kRest:
        if (!n->rest) n->rest = std::make_unique<Node>();
        n = n->rest.get();
        break;
    }
  }
  // A method may be registered once per endpoint, so a second registration aborts.
  if (n->methods.count(method) != 0) {
    std::fprintf(stderr, "route %s %s registered twice\n", method.c_str(), pattern.c_str());
    std::abort();
  }
  // The handler is wrapped innermost layer first, so the first layer runs
  // first.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) handler = it->Fn(std::move(handler));
  auto route = std::make_unique<Route>();
  route->Method = std::move(method);
  route->Path = std::move(pattern);
  route->Name = std::move(name);
  // Middleware lists root layer names first, then the route's own, by name only.
  for (const Layer& l : root_layers_) route->Middleware.push_back(l.Name);
  for (const Layer& l : layers) route->Middleware.push_back(l.Name);
  route->Throttle = throttle;
  route->Handler = std::move(handler);
  // Keyed by route->Method, since method was moved into the Route just above.
  n->methods.emplace(route->Method, route.get());
  routes_.push_back(std::move(route));
  return *routes_.back();
}

namespace {

struct Search {
  std::string_view method;
  const std::vector<std::string_view>* segs;
  std::vector<std::pair<std::string, std::string>> params;
  // A set, so methods seen at several endpoints appear once and in sorted order.
  std::set<std::string, std::less<>> allowed;
  const Route* found = nullptr;
};

}  // namespace

// Depth-first in priority order (literal, parameters, rest); the first
// endpoint holding the method wins, and every endpoint passed on the way
// adds its methods to the 405 answer.
static bool Walk(const Router::Node* n, size_t i, Search& s);

Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  // A path without a leading "/" matches nothing and has no allowed methods.
  if (raw_path.empty() || raw_path[0] != '/') return m;
  std::vector<std::string_view> segs;
  SplitRaw(raw_path, &segs);
  Search s;
  s.method = method;
  s.segs = &segs;
  if (Walk(root_.get(), 0, s)) {
    m.Found = s.found;
    m.Params = std::move(s.params);
    return m;
  }
  // Allowed is filled only on a miss, and is empty when no endpoint was reached.
  m.Allowed.assign(s.allowed.begin(), s.allowed.end());
  return m;
}

static bool Endpoint(const Router::Node* n, Search& s) {
  auto it = n->methods.find(s.method);
  if (it != n->methods.end()) {
    s.found = it->second;
    return true;
  }
  // Only a miss records the endpoint's methods, which later build the 405 answer.
  for (const auto& [m, r] : n->methods) s.allowed.insert(m);
  return false;
}

static bool Walk(const Router::Node* n, size_t i, Search& s) {
  const std::vector<std::string_view>& segs = *s.segs;
  if (i == segs.size()) return Endpoint(n, s);
  std::string_view seg = segs[i];
  auto lit = n->literals.find(seg);
  // If the literal branch fails deeper down, the search falls through to the parameters at this
  // level.
  if (lit != n->literals.end() && Walk(lit->second.get(), i + 1, s)) return true;
  for (const Router::Node::Param& p : n->params) {
    // With suffix ".json", the segment "5.json" gives the value "5", and ".json" alone is skipped.
    if (seg.size() <= p.suffix.size()) continue;  // the value must not be empty
    if (seg.substr(seg.size() - p.suffix.size()) != p.suffix) continue;
    Result<std::string> value = base::Unescape(seg.substr(0, seg.size() - p.suffix.size()), false);
    // A value that fails to unescape or unescapes to empty is skipped, not treated as an error.
    if (!value.ok() || value->empty()) continue;
    if (p.re && !RE2::FullMatch(*value, *p.re)) continue;
    s.params.emplace_back(p.name, std::move(*value));
    if (Walk(p.next.get(), i + 1, s)) return true;
    // The parameter is removed again so a failed branch leaves no trace in the match.
    s.params.pop_back();
  }
  if (n->rest) {
    std::string_view first = segs[i];
    std::string_view last = segs.back();
    std::string_view raw(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
    Result<std::string> value = base::Unescape(raw, false);
    if (value.ok()) {
      s.params.emplace_back("*", std::move(*value));
      // The rest node is an endpoint only; nothing below it is searched.
      if (Endpoint(n->rest.get(), s)) return true;
      s.params.pop_back();
    }
  }
  return false;
}

}  // namespace vekplane::http
