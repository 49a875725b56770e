// What the files of the "plugin" target share: the process-wide state of
// the loaded plug-in, the records exchanged with it, the per-file data, the
// two static sections, and the small layer through which the target makes
// its host calls (loader, directory listing, file status).
//
// A linker plug-in exports "onload", which receives a transfer vector of
// (tag, value) entries: tag 11 is the message callback, 5 registers the
// claim-file hook, 8 is add_symbols and 0 ends the vector.  The hook is
// called with a 40-byte record naming a host file descriptor, the offset
// and size of the object in it and an opaque handle; when the plug-in can
// read the object it reports its symbols through add_symbols (records of
// 48 bytes: name at byte 0, definition kind at byte 16) and sets the
// claimed flag.
#ifndef XOL_SIMPLE_PLUGIN_INTERNAL_H
#define XOL_SIMPLE_PLUGIN_INTERNAL_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <xol/plugin.h>
#include <xol/xol.h>

extern "C" {

// The input-file record handed to the claim-file hook.
struct plugin_input_file {
  const char *name;
  int32_t fd;
  int64_t offset;
  int64_t filesize;
  void *handle;
};
static_assert(sizeof(plugin_input_file) == 40, "the plug-in interface's input-file record");

// One symbol as the plug-in reports it; only the name and the kind are read.
struct plugin_symbol_record {
  const char *name;
  const char *version;
  int32_t def;
  int32_t visibility;
  uint64_t size;
  const char *comdat_key;
  int32_t resolution;
};
static_assert(sizeof(plugin_symbol_record) == 48, "the plug-in interface's symbol stride");
static_assert(__builtin_offsetof(plugin_symbol_record, def) == 16, "the definition kind's place");

// One transfer-vector entry.
struct plugin_tv_entry {
  int32_t tag;
  union {
    intptr_t value;
    void *pointer;
  } u;
};
static_assert(sizeof(plugin_tv_entry) == 16, "the plug-in interface's transfer-vector entry");

typedef int32_t (*plugin_claim_file_hook_fn)(const plugin_input_file *file, int32_t *claimed);
typedef int32_t (*plugin_onload_fn)(plugin_tv_entry *vector);

// The per-file data of a claimed descriptor (its format_data).
struct plugin_file_data {
  int32_t symbol_count;
  const plugin_symbol_record *plugin_symbols;
  int32_t object_only_count;
  xol_symbol **object_only_symbols;
};

// The callbacks the plug-in calls.
int32_t xol_plugin_message(int32_t level, const char *format, ...);
int32_t xol_plugin_register_claim_file(plugin_claim_file_hook_fn hook);
int32_t xol_plugin_add_symbols(void *handle, int32_t count, const plugin_symbol_record *records);

// The slots of plugin_vec.
const xol_target *xol_plugin_object_p(xol *abfd);
int64_t xol_plugin_get_symtab_upper_bound(xol *abfd);
int64_t xol_plugin_canonicalize_symtab(xol *abfd, xol_symbol **symbols);
xol_symbol *xol_plugin_make_empty_symbol(xol *abfd);
void xol_plugin_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol,
                             xol_print_symbol_kind how);
void xol_plugin_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary);

}  // extern "C"

namespace xol_plugin {

// The process-wide state (plugin-load.cc).
extern const char *plugin_name;
extern const char *plugin_program_name;
extern int32_t plugin_searched;
extern int32_t plugin_loaded;
extern void *plugin_library;
extern plugin_claim_file_hook_fn plugin_claim_file_hook;
// The descriptor whose claim-file hook is running, null between claims.
extern xol *claiming;
// The host file descriptor offered to that claim, -1 between claims.
extern int claiming_fd;

// Runs the search once (step 1 of recognition); the answer is kept in
// plugin_loaded.
bool ensure_searched();

// The sections the plug-in's symbols point to (plugin-symbols.cc).
extern xol_section plugin_text_section;
extern xol_section plugin_common_section;

// The object-only merge of add_symbols (plugin-object-only.cc): appends
// the global, weak, undefined and common symbols of ABFD's object-only
// section, if any, to DATA.  FD is a descriptor of the host file holding
// ABFD (the caller keeps it), or -1.
void merge_object_only(xol *abfd, plugin_file_data *data, int fd);

// The host calls, kept in one place (plugin-host.cc).
namespace host {
void *open_library(const char *path);
void *find_symbol(void *library, const char *name);
const char *last_error();
// The names of DIRECTORY's entries but "." and "..", sorted; false when it
// cannot be read.
bool list_directory(const std::string &directory, std::vector<std::string> *names);
int file_status(const char *path, struct stat *sb);
int descriptor_status(int fd, struct stat *sb);
bool raised_privileges();
}  // namespace host

}  // namespace xol_plugin

#endif
