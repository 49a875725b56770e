// The host calls of the plug-in target: the dynamic loader, directory
// listing, file status and the secure-execution flag.  Keeping them here
// leaves the search and loader in plugin-load.cc free of system headers.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>

#include "simple/plugin-internal.h"

namespace xol_plugin::host {

void *open_library(const char *path) { return dlopen(path, RTLD_NOW); }

void *find_symbol(void *library, const char *name) { return dlsym(library, name); }

const char *last_error() {
  const char *text = dlerror();
  return text != nullptr ? text : "";
}

bool list_directory(const std::string &directory, std::vector<std::string> *names) {
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

int file_status(const char *path, struct stat *sb) { return stat(path, sb); }

int descriptor_status(int fd, struct stat *sb) { return fstat(fd, sb); }

bool raised_privileges() { return getauxval(AT_SECURE) != 0; }

}  // namespace xol_plugin::host
