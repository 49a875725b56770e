// Finding and loading the linker plug-in, once per process.
//
// The client either names the plug-in (xol_plugin_set_plugin), which is
// then loaded as named, or gives the program's name
// (xol_plugin_set_program_name), from which the directory
// "<prefix>/lib/xol-plugins" is derived for a program in "<prefix>/bin".
// Loading a library runs its code, so the search takes only what a
// careful user would install there: the program's bare name is looked up
// in the absolute entries of PATH only, the directory is resolved to its
// real path, nothing is searched under raised privileges, and the
// directory and every library must be owned by root or the effective user
// and writable by no one else.  Entries are tried in name order; the first
// whose "onload" succeeds and registers a claim-file hook is the plug-in.
//
// "onload" gets the transfer vector: the message callback (tag 11), the
// hook registration (tag 5) and add_symbols (tag 8), ended by tag 0.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/sundry.h>

#include "core/messages.h"
#include "simple/plugin-internal.h"

namespace xol_plugin {

const char *plugin_name = nullptr;
const char *plugin_program_name = nullptr;
int32_t plugin_searched = 0;
int32_t plugin_loaded = 0;
void *plugin_library = nullptr;
plugin_claim_file_hook_fn plugin_claim_file_hook = nullptr;
xol *claiming = nullptr;
int claiming_fd = -1;

namespace {

constexpr int32_t kTagMessage = 11;
constexpr int32_t kTagRegisterClaimFile = 5;
constexpr int32_t kTagAddSymbols = 8;
constexpr int32_t kTagNull = 0;

// Loads PATH and calls its "onload".  A hook counts only when the library
// that registered it loaded, so the hook is cleared before the call and
// again when the library is not taken; the library stays mapped either
// way, since code of it may already be referenced.
bool try_load(const char *path) {
  plugin_library = host::open_library(path);
  if (plugin_library == nullptr) {
    xol_core::report("%s\n", host::last_error());
    return false;
  }
  auto onload = reinterpret_cast<plugin_onload_fn>(host::find_symbol(plugin_library, "onload"));
  bool loaded = false;
  if (onload != nullptr) {
    plugin_tv_entry vector[4] = {};
    vector[0].tag = kTagMessage;
    vector[0].u.pointer = reinterpret_cast<void *>(&xol_plugin_message);
    vector[1].tag = kTagRegisterClaimFile;
    vector[1].u.pointer = reinterpret_cast<void *>(&xol_plugin_register_claim_file);
    vector[2].tag = kTagAddSymbols;
    vector[2].u.pointer = reinterpret_cast<void *>(&xol_plugin_add_symbols);
    vector[3].tag = kTagNull;
    plugin_claim_file_hook = nullptr;
    loaded = onload(vector) == 0 && plugin_claim_file_hook != nullptr;
  }
  if (!loaded) {
    plugin_claim_file_hook = nullptr;
    plugin_library = nullptr;
  }
  return loaded;
}

// Null when a file or directory of status SB may be loaded from: owned by
// root or the effective user and writable by no one else; else why not.
const char *distrust(const struct stat &sb) {
  if (sb.st_uid != 0 && sb.st_uid != geteuid()) return "owned by neither root nor the user";
  if ((sb.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
  return nullptr;
}

// The program's path: NAME itself when it holds a '/', else the first
// executable regular file NAME in an absolute PATH entry; "" when none.
std::string program_path(const char *name) {
  if (std::strchr(name, '/') != nullptr) return name;
  const char *path = std::getenv("PATH");
  while (path != nullptr && *path != '\0') {
    const char *end = std::strchr(path, ':');
    std::string dir(path, end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path));
    path = end != nullptr ? end + 1 : nullptr;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat sb;
    if (access(candidate.c_str(), X_OK) == 0 && host::file_status(candidate.c_str(), &sb) == 0 &&
        S_ISREG(sb.st_mode))
      return candidate;
  }
  return "";
}

// The real path of the plug-in directory of the program, or "".
std::string plugin_directory(const char *program_name) {
  std::string program = program_path(program_name);
  if (program.empty()) return "";
  char *joined = concat("/usr/bin", "/../lib/xol-plugins", nullptr);
  char *relative = make_relative_prefix(program.c_str(), "/usr/bin", joined);
  std::free(joined);
  if (relative == nullptr) return "";
  char *real = realpath(relative, nullptr);
  std::free(relative);
  if (real == nullptr) return "";
  std::string directory = real;
  std::free(real);
  return directory;
}

// The parent directory of an absolute path.
std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Tries the entries of the program's plug-in directory.
bool search_directory(const char *program_name) {
  if (host::raised_privileges()) return false;
  std::string directory = plugin_directory(program_name);
  if (directory.empty()) return false;
  struct stat sb;
  if (host::file_status(directory.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  if (const char *why = distrust(sb)) {
    xol_core::report("%s: plug-in directory not searched: %s", directory.c_str(),
                     xol_core::translate(why));
    return false;
  }
  std::vector<std::string> names;
  if (!host::list_directory(directory, &names)) return false;
  for (const std::string &name : names) {
    std::string entry = directory + "/" + name;
    // A link is judged by its target and the directory that holds it.
    char *real = realpath(entry.c_str(), nullptr);
    if (real == nullptr) continue;
    std::string target = real;
    std::free(real);
    if (host::file_status(target.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    const char *why = distrust(sb);
    struct stat dir_sb;
    if (why == nullptr && parent_of(target) != directory &&
        (host::file_status(parent_of(target).c_str(), &dir_sb) != 0 ||
         (why = distrust(dir_sb)) != nullptr))
      why = why != nullptr ? why : "its directory cannot be examined";
    if (why != nullptr) {
      xol_core::report("%s: plug-in not loaded: %s", entry.c_str(), xol_core::translate(why));
      continue;
    }
    if (try_load(target.c_str())) return true;
  }
  return false;
}

}  // namespace

bool ensure_searched() {
  if (plugin_searched == 0) {
    plugin_searched = 1;
    bool found = false;
    if (plugin_name != nullptr)
      found = try_load(plugin_name);
    else if (plugin_program_name != nullptr)
      found = search_directory(plugin_program_name);
    plugin_loaded = found ? 1 : 0;
  }
  return plugin_loaded != 0;
}

}  // namespace xol_plugin

extern "C" {

void xol_plugin_set_program_name(const char *program_name) {
  xol_plugin::plugin_program_name = program_name;
}

void xol_plugin_set_plugin(const char *plugin) { xol_plugin::plugin_name = plugin; }

int32_t xol_plugin_message(int32_t, const char *format, ...) {
  std::fputs(xol_core::translate("xol plugin: "), stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  return 0;
}

int32_t xol_plugin_register_claim_file(plugin_claim_file_hook_fn hook) {
  xol_plugin::plugin_claim_file_hook = hook;
  return 0;
}

}  // extern "C"
