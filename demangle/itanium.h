// Private interface between the parts of the Itanium C++ ABI demangler:
// the parser (itanium-parse.cc), the printer (itanium-print.cc) and the
// entry points (itanium-entry.cc).
#ifndef XOL_DEMANGLE_ITANIUM_H
#define XOL_DEMANGLE_ITANIUM_H

#include <cstddef>

#include <xol/demangle.h>

#pragma GCC visibility push(hidden)
namespace xol_demangle {

// Deepest nesting of the parse and of the print; both recurse, so this is
// what bounds their stack use whatever the input length.
constexpr int max_parse_depth = 1024;
constexpr int max_print_depth = 1024;

// The printer's limits per call: at most this many characters of output
// and this many steps of work (components printed, pack-search visits).
// Real names print in well under 10,000 characters; a name whose
// substitutions expand exponentially hits these and fails.
constexpr unsigned long long max_print_output = 1u << 20;
constexpr unsigned long long max_print_work = 1u << 22;

// Longest input the demangler takes: the arena is twice the length and the
// parser's sizes are int.
constexpr size_t max_input_length = 1u << 24;

// Inputs up to this length keep their arena and substitution table on the
// stack; longer ones use the heap.
constexpr size_t stack_input_length = 1024;

// The string that collects the printer's pieces for the malloc results.
struct GrowableString {
  char *buffer;
  size_t length;
  size_t allocated;
  bool failed;
};
// Starts empty, or with the smallest power of two (from 2) >= estimate.
void growable_init(GrowableString *g, size_t estimate);
// The callback that appends a piece to a GrowableString.
extern demangle_callbackref growable_append;

// Parses what follows "_GLOBAL_?I_" or "_GLOBAL_?D_" at info->cursor: an
// encoding after "_Z", or else the whole rest as a plain name; wraps it in
// the global constructors or destructors component and consumes the input.
demangle_component *parse_global_list(demangle_info *info, bool dtor);

}  // namespace xol_demangle
#pragma GCC visibility pop

#endif
