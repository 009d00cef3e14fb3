#ifndef VEKPLANE_VIEW_TREE_H_
#define VEKPLANE_VIEW_TREE_H_

// The parsed form of one named template: produced by the parser (parse.h),
// walked by TemplateSet::Execute (template.h). Trees are immutable once
// parsed and are shared between template sets, so any number of renders may
// walk one tree at the same time.

#include <memory>
#include <string>
#include <vector>

#include "base/value.h"

namespace vekplane::view {

struct Func;
struct Pipeline;

// One argument of a command.
struct Operand {
  enum class Kind {
    kDot,       // .
    kField,     // .A.B: `fields` looked up from dot
    kVariable,  // $x.A: `name`, then `fields`
    kPipeline,  // (pipeline).A: `pipe`, then `fields`
    kLiteral,   // "text", `raw`, 12, true, false, nil: `literal`
    kFunc,      // a function name; as an argument it is called with no arguments
  };
  Kind kind = Kind::kDot;
  std::string name;
  std::vector<std::string> fields;
  std::shared_ptr<const Pipeline> pipe;
  Value literal;
  const Func* func = nullptr;
};

// Operands separated by spaces; when the first is a function, the rest are
// its arguments.
struct Command {
  std::vector<Operand> args;
};

// Commands joined by "|", each later command getting the result of the one
// before as its last argument, optionally declaring ($x :=) or assigning
// ($x =) variables.
struct Pipeline {
  std::vector<std::string> decl;  // variable names with their "$"
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kTemplate };
  Kind kind = Kind::kText;
  int line = 0;  // position of the action in its file, for error messages
  int col = 0;
  std::string text;  // kText: the text; kTemplate: the template name
  std::shared_ptr<const Pipeline> pipe;  // null for {{template "x"}} without data
  std::vector<Node> list;       // body of if/range/with
  std::vector<Node> else_list;  // {{else}} branch
  bool has_else = false;
};

struct Tree {
  std::string name;        // the template's name
  std::string parse_name;  // name of the file it was parsed from
  std::vector<Node> root;
  // Only white space and comments: such a definition never replaces an
  // existing one of the same name.
  bool empty = true;
};

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_TREE_H_
