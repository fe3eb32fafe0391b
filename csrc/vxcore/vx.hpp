// The binding core shared by every module of the package (header-only):
//   ref.hpp       owned references and call shorthands
//   decl.hpp      declarations: parameters with their defaults, arguments by name
//   args.hpp      argument conversion by annotation, and the argument TypeError
//   function.hpp  the Python-function-like type and its argument binding
//   module.hpp    module state, late-bound look-ups, name binding, classes, VX_MODULE
//   num.hpp       arithmetic and unpacking with the interpreter's semantics
//   with.hpp      the with statement (enter/exit on the type, error chaining)
//   fast.hpp      identity fast paths: genuine objects tested, machine arithmetic
// and, included only by the two word modules that share it:
//   words.hpp     PromptBanError for the words found; a screener's copy and state
#pragma once

#include "ref.hpp"
#include "decl.hpp"
#include "args.hpp"
#include "function.hpp"
#include "module.hpp"
#include "num.hpp"
#include "with.hpp"
#include "fast.hpp"
