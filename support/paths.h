// Internal path helpers of the support code, shared with its tests.
#ifndef XOL_SUPPORT_PATHS_H
#define XOL_SUPPORT_PATHS_H

#include <cstddef>

#define XOL_SUPPORT_INTERNAL extern "C" __attribute__((__visibility__("hidden")))

// PATH cut after every run of '/', each component keeping its run; a
// null-terminated array of separately allocated strings, with the count in
// *COUNT.  Null when memory runs out.
XOL_SUPPORT_INTERNAL char **path_split_components(const char *path, size_t *count);

// PREFIX relocated from BIN_PREFIX to the directory of the running program
// PROGRAM_NAME, resolving symbolic links in the program's path when
// RESOLVE_LINKS is set.
XOL_SUPPORT_INTERNAL char *make_relative_prefix_common(const char *program_name,
                                                       const char *bin_prefix, const char *prefix,
                                                       int resolve_links);

namespace xol_support {

// Frees a list from path_split_components (null is allowed).
__attribute__((__visibility__("hidden"))) void free_components(char **list);

}  // namespace xol_support

#endif
