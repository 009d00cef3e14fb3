/*
 * Runs parsed template trees against a data value and appends the output to a string.
 * TemplateSet::Parse stores trees by name, Lookup falls back to a base set, and Execute makes one
 * Executor per render. The Executor walks nodes recursively, evaluating pipelines into Refs that
 * either borrow existing values or own computed ones, and keeps declared variables on one stack
 * that is cut back after each block. It counts the nesting of control structures and template
 * calls to bound recursion, and errors name the file, line, column and executing template.
 */
#include "view/template.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/text.h"
#include "view/format.h"
#include "view/parse.h"

namespace vekplane::view {

namespace {

// Nesting of control structures and template calls during one execution:
// bounds the recursion of a template that calls itself.
constexpr int kMaxExecDepth = 1000;

// A default Ref points here, so a missing value reads as null without allocating.
const Value kNull;

// A value during execution: either borrowed (the render's data, a literal of
// the tree, a member of either) or computed during the render and kept alive
// by `keep`, which members borrowed from it share.
struct Ref {
  const Value* p = &kNull;
  std::shared_ptr<const Value> keep;
};

Ref Borrow(const Value& v) { return Ref{&v, nullptr}; }
Ref Own(Value v) {
  auto owned = std::make_shared<const Value>(std::move(v));
  const Value* p = owned.get();
  return Ref{p, std::move(owned)};
}
// The child shares the parent's keep, so a member of a computed value stays valid while the child
// Ref lives; for a borrowed parent keep stays null.
Ref Member(const Ref& parent, const Value& child) { return Ref{&child, parent.keep}; }

// Variables live in one stack; lookup searches from the top, so the innermost declaration of a
// name shadows outer ones.
struct Var {
  std::string_view name;  // with its "$"; points into the tree
  Ref value;
};

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int";
    case Value::Kind::kDouble: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

class Executor {
 public:
  // Holds references to the set, context and output, so it must not outlive the render that made
  // it.
  Executor(const TemplateSet& set, const RenderContext& ctx, std::string* out)
      : set_(set), ctx_(ctx), out_(out) {}

  // Runs `tree` in a variable scope of its own, with "$" set to dot.
  Error Run(const Tree& tree, const Ref& dot) {
    // A fresh stack means a called template sees only "$", not the caller's variables; restoring
    // both afterwards returns the caller its scope and its tree for error messages.
    std::vector<Var> outer = std::exchange(vars_, {Var{"$", dot}});
    const Tree* outer_tree = std::exchange(tree_, &tree);
    Error err = Walk(tree.root, dot);
    tree_ = outer_tree;
    vars_ = std::move(outer);
    return err;
  }

 private:
  Error At(const Node& n, const Error& cause) const {
    return Error::Wrap(fmt::format("template: {}:{}:{}: executing {}: {}", tree_->parse_name, n.line,
                                   n.col, base::Quote(tree_->name), cause.Message()),
                       cause);
  }

  void PopTo(size_t mark) { vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(mark), vars_.end()); }

  Error Walk(const std::vector<Node>& list, const Ref& dot) {
    for (const Node& n : list) {
      if (Error err = WalkNode(n, dot)) return err;
    }
    return Error();
  }

  Error WalkNode(const Node& n, const Ref& dot) {
    switch (n.kind) {
      case Node::Kind::kText:
        out_->append(n.text);
        return Error();
      case Node::Kind::kAction: {
        // Declaring or assigning actions bind their variable here and write nothing.
        Result<Ref> v = EvalPipe(*n.pipe, dot, true);
        if (!v.ok()) return At(n, v.error());
        if (n.pipe->decl.empty()) AppendText(out_, *v->p);
        return Error();
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith:
      case Node::Kind::kRange:
      case Node::Kind::kTemplate: {
        // Only these kinds nest, so only they count toward the limit; the 1000th level fails
        // instead of recursing further.
        if (depth_ >= kMaxExecDepth) {
          return At(n, Error(fmt::format("exceeded maximum template depth ({})", kMaxExecDepth)));
        }
        ++depth_;
        // Cutting back to this mark, even on error, ends the scope of variables declared in the
        // structure's pipeline or body.
        const size_t mark = vars_.size();
        Error err = n.kind == Node::Kind::kRange      ? Range(n, dot)
                    : n.kind == Node::Kind::kTemplate ? Call(n, dot)
                                                      : IfOrWith(n, dot);
        PopTo(mark);
        --depth_;
        return err;
      }
    }
    return Error();
  }

  Error IfOrWith(const Node& n, const Ref& dot) {
    Result<Ref> v = EvalPipe(*n.pipe, dot, true);
    if (!v.ok()) return At(n, v.error());
    // "with" moves dot to the tested value while "if" keeps it; the else branch always runs with
    // the outer dot.
    if (IsTrue(*v->p)) return Walk(n.list, n.kind == Node::Kind::kWith ? *v : dot);
    if (n.has_else) return Walk(n.else_list, dot);
    return Error();
  }

  Error Range(const Node& n, const Ref& dot) {
    // Range binds its declarations itself, per iteration, as key and element rather than as the
    // pipeline result.
    Result<Ref> r = EvalPipe(*n.pipe, dot, false);
    if (!r.ok()) return At(n, r.error());
    const Ref& coll = *r;
    const std::vector<std::string>& decl = n.pipe->decl;
    const size_t mark = vars_.size();
    bool any = false;
    // With two variables the first gets the key (the index for a list) and the second the element;
    // with one it gets the element. Each iteration pops back to the mark before the next.
    auto once = [&](auto&& key, const Value& elem) -> Error {
      any = true;
      Ref e = Member(coll, elem);
      if (decl.size() == 2) {
        vars_.push_back(Var{decl[0], Own(Value(key))});
        vars_.push_back(Var{decl[1], e});
      } else if (decl.size() == 1) {
        vars_.push_back(Var{decl[0], e});
      }
      Error err = Walk(n.list, e);
      PopTo(mark);
      return err;
    };
    const Value& v = *coll.p;
    if (const List* list = v.if_list()) {
      for (size_t i = 0; i < list->size(); ++i) {
        if (Error err = once(static_cast<int64_t>(i), (*list)[i])) return err;
      }
    } else if (const Map* map = v.if_map()) {
      for (const auto& [key, elem] : *map) {
        if (Error err = once(key, elem)) return err;
      }
    } else if (const Object* obj = v.if_object()) {
      for (const base::ObjectMember& m : *obj) {
        if (Error err = once(m.key, m.value)) return err;
      }
    } else if (!v.is_null()) {
      return At(n, Error("range can't iterate over " + stringify(v)));
    }
    if (!any && n.has_else) return Walk(n.else_list, dot);
    return Error();
  }

  Error Call(const Node& n, const Ref& dot) {
    const Tree* tree = set_.Lookup(n.text);
    if (tree == nullptr) return At(n, Error(fmt::format("template {} not defined", base::Quote(n.text))));
    // With no pipeline the called template's dot is null.
    Ref data;
    if (n.pipe) {
      Result<Ref> v = EvalPipe(*n.pipe, dot, true);
      if (!v.ok()) return At(n, v.error());
      data = std::move(*v);
    }
    return Run(*tree, data);
  }

  // Each command after the first receives the previous result as its final argument; the last
  // result is returned, and an empty pipeline gives null.
  Result<Ref> EvalPipe(const Pipeline& pipe, const Ref& dot, bool bind) {
    Ref v;
    bool have = false;
    for (const Command& cmd : pipe.cmds) {
      Result<Ref> r = EvalCommand(cmd, dot, have ? &v : nullptr);
      if (!r.ok()) return r.error();
      v = std::move(*r);
      have = true;
    }
    if (bind && !pipe.decl.empty()) {
      // ":=" pushes a new variable; "=" overwrites the nearest existing one and fails if there is
      // none.
      if (!pipe.assign) {
        vars_.push_back(Var{pipe.decl[0], v});
      } else if (Var* var = FindVar(pipe.decl[0])) {
        var->value = v;
      } else {
        return Error(fmt::format("undefined variable: {}", pipe.decl[0]));
      }
    }
    return v;
  }

  Var* FindVar(std::string_view name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }

  Result<Ref> EvalCommand(const Command& cmd, const Ref& dot, const Ref* final) {
    const Operand& first = cmd.args[0];
    if (first.kind == Operand::Kind::kFunc) {
      return CallFunc(*first.func, std::span<const Operand>(cmd.args).subspan(1), dot, final);
    }
    return EvalOperand(first, dot);
  }

  Result<Ref> EvalOperand(const Operand& op, const Ref& dot) {
    switch (op.kind) {
      case Operand::Kind::kDot:
        return dot;
      case Operand::Kind::kField:
        return Fields(dot, op.fields);
      case Operand::Kind::kVariable: {
        Var* var = FindVar(op.name);
        if (var == nullptr) return Error(fmt::format("undefined variable: {}", op.name));
        return Fields(var->value, op.fields);
      }
      case Operand::Kind::kPipeline: {
        Result<Ref> v = EvalPipe(*op.pipe, dot, true);
        if (!v.ok()) return v.error();
        return Fields(*v, op.fields);
      }
      case Operand::Kind::kLiteral:
        return Borrow(op.literal);
      case Operand::Kind::kFunc:
        return CallFunc(*op.func, {}, dot, nullptr);
    }
    return Ref();
  }

  // A missing key, and any field of null, is null.
  static Result<Ref> Fields(const Ref& base, const std::vector<std::string>& names) {
    Ref cur = base;
    for (const std::string& name : names) {
      const Value& v = *cur.p;
      if (v.is_null()) continue;
      if (!v.is_map() && !v.is_object()) {
        return Error(fmt::format("can't evaluate field {} in type {}", name, KindName(v)));
      }
      const Value* member = v.Find(name);
      cur = member != nullptr ? Member(cur, *member) : Ref();
    }
    return cur;
  }

  Result<Ref> CallFunc(const Func& f, std::span<const Operand> args, const Ref& dot, const Ref* final) {
    // The piped value counts as an argument. A negative max_args means no upper bound; for min 1
    // and max 2, three arguments give "want 1 to 2 got 3".
    const int n = static_cast<int>(args.size()) + (final != nullptr ? 1 : 0);
    if (n < f.min_args || (f.max_args >= 0 && n > f.max_args)) {
      if (f.max_args == f.min_args) {
        return Error(fmt::format("wrong number of args for {}: want {} got {}", f.name, f.min_args, n));
      }
      if (f.max_args < 0) {
        return Error(fmt::format("wrong number of args for {}: want at least {} got {}", f.name,
                                 f.min_args, n));
      }
      return Error(fmt::format("wrong number of args for {}: want {} to {} got {}", f.name, f.min_args,
                               f.max_args, n));
    }
    if (f.kind != Func::Kind::kCall) {
      // and/or evaluate their arguments only until the outcome is known and
      // yield the argument that decided it.
      const bool is_or = f.kind == Func::Kind::kOr;
      Ref v;
      for (const Operand& op : args) {
        Result<Ref> r = EvalOperand(op, dot);
        if (!r.ok()) return r.error();
        v = std::move(*r);
        // For "or 0 \"x\"", 0 is false so evaluation continues and "x" is returned. When no
        // argument decides, the result is the last one evaluated, or the piped value when there is
        // one.
        if (IsTrue(*v.p) == is_or) return v;
      }
      if (final != nullptr) v = *final;
      return v;
    }
    std::vector<Ref> vals;
    vals.reserve(static_cast<size_t>(n));
    for (const Operand& op : args) {
      Result<Ref> r = EvalOperand(op, dot);
      if (!r.ok()) return r.error();
      vals.push_back(std::move(*r));
    }
    if (final != nullptr) vals.push_back(*final);
    // The pointers stay valid while vals holds the keep of each computed argument.
    std::vector<const Value*> ptrs;
    ptrs.reserve(vals.size());
    for (const Ref& r : vals) ptrs.push_back(r.p);
    Result<Value> out = f.call(ctx_, ptrs);
    if (!out.ok()) return Error::Wrap(fmt::format("error calling {}: {}", f.name, out.error().Message()), out.error());
    return Own(std::move(*out));
  }

  const TemplateSet& set_;
  const RenderContext& ctx_;
  std::string* out_;
  std::vector<Var> vars_;
  const Tree* tree_ = nullptr;
  int depth_ = 0;
};

}  // namespace

// Trees come in the order Parse gives them, so {{define}} and {{block}} trees are stored before
// the file's own tree.
Error TemplateSet::Parse(std::string_view name, std::string_view text) {
  VEK_TRY(std::vector<std::shared_ptr<const Tree>> trees, view::Parse(name, text));
  for (std::shared_ptr<const Tree>& tree : trees) {
    // A tree marked empty does not replace a name already defined here or in the base set; any
    // other tree replaces its name.
    if (tree->empty && Lookup(tree->name) != nullptr) continue;
    trees_[tree->name] = std::move(tree);
  }
  return Error();
}

const Tree* TemplateSet::Lookup(std::string_view name) const {
  auto it = trees_.find(name);
  if (it != trees_.end()) return it->second.get();
  // Names not defined here are looked up through the chain of base sets.
  return base_ != nullptr ? base_->Lookup(name) : nullptr;
}

Error TemplateSet::Execute(std::string* out, std::string_view name, const Value& data,
                           const RenderContext& ctx) const {
  const Tree* tree = Lookup(name);
  if (tree == nullptr) return Error(fmt::format("template: {} not defined", base::Quote(name)));
  Executor exec(*this, ctx, out);
  // The data is borrowed, so the caller keeps it alive until Execute returns.
  return exec.Run(*tree, Borrow(data));
}

}  // namespace vekplane::view
