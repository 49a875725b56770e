/* The "plugin" target: objects that only a linker plug-in can read (LLVM
   bitcode, for instance), listed through the plug-in's claim-file hook.

   The plug-in is a shared library loaded once per process, on the first
   recognition that reaches this target.  Either call takes effect only
   when made before that; both keep the caller's pointer, not a copy.

   xol_plugin_set_plugin names the plug-in to load; it is loaded as named.

   xol_plugin_set_program_name gives the running program's name, from which
   the plug-in directory is found: "lib/xol-plugins" beside the program's
   "bin" directory.  A bare name is looked up in PATH, taking only absolute
   entries (an empty or relative entry is skipped), and the directory is
   resolved to its real path.  Nothing is searched when the process runs
   with raised privileges (AT_SECURE).  The directory must be owned by root
   or the effective user and writable by no one else; of its entries, in
   name order, only regular files (a symbolic link is judged by its target)
   that pass the same test, in a directory that does too, are loaded, until
   one registers a claim-file hook.  Each refused entry is reported by
   name through the error handler. */
#ifndef XOL_PLUGIN_H
#define XOL_PLUGIN_H

#include <xol/common.h>

XOL_BEGIN_DECLS

XOL_API void xol_plugin_set_program_name(const char *program_name);
XOL_API void xol_plugin_set_plugin(const char *plugin);

XOL_END_DECLS

#endif
