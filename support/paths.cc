// Canonical paths, the current directory, and relocation of an installation
// prefix relative to where the running program lives.
//
// make_relative_prefix answers: if the program was installed in BIN_PREFIX
// and some data in PREFIX, where is that data now that the program runs from
// another directory?  Paths are compared as lists of components, each
// keeping its trailing run of '/', so "bin" (the last component of a path)
// and "bin/" (a directory component) differ.  The result is the program's
// directory, then one "../" for each component of BIN_PREFIX after the part
// it shares with PREFIX, then the rest of PREFIX.

#include "support/paths.h"

#include <xol/sundry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "support/alloc-seam.h"

namespace xol_support {

void free_components(char **list) {
  if (list == nullptr) return;
  for (char **p = list; *p != nullptr; p++) free(*p);
  free(list);
}

}  // namespace xol_support

namespace {

using xol_support::free_components;

// A copy of N bytes of S, NUL-terminated, from the seam's malloc.
char *copy_n(const char *s, size_t n) {
  char *r = static_cast<char *>(xol_support::sys_malloc(n + 1));
  if (r == nullptr) return nullptr;
  memcpy(r, s, n);
  r[n] = '\0';
  return r;
}

char *copy(const char *s) { return copy_n(s, strlen(s)); }

bool same_components(char **a, char **b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (strcmp(a[i], b[i]) != 0) return false;
  return true;
}

// PROGRAM_NAME looked up in PATH when it has no '/'; a new string, or null
// when memory runs out.
char *find_program(const char *program_name) {
  const char *path = strchr(program_name, '/') == nullptr ? getenv("PATH") : nullptr;
  const size_t name_len = strlen(program_name);
  while (path != nullptr) {
    const char *end = strchr(path, ':');
    size_t dir_len = end != nullptr ? static_cast<size_t>(end - path) : strlen(path);
    const char *dir = path;
    if (dir_len == 0) dir = "./", dir_len = 2;
    const bool slash = dir[dir_len - 1] == '/';
    // Sized from the lengths joined: PATH elements can be of any length.
    char *candidate = static_cast<char *>(xol_support::sys_malloc(dir_len + !slash + name_len + 1));
    if (candidate == nullptr) return nullptr;
    memcpy(candidate, dir, dir_len);
    if (!slash) candidate[dir_len] = '/';
    memcpy(candidate + dir_len + !slash, program_name, name_len + 1);
    struct stat st;
    if (access(candidate, X_OK) == 0 && stat(candidate, &st) == 0 && S_ISREG(st.st_mode))
      return candidate;
    free(candidate);
    path = end != nullptr ? end + 1 : nullptr;
  }
  return copy(program_name);
}

// The current-directory memo: decided once per process.
char *pwd_memo = nullptr;
int pwd_errno = 0;

}  // namespace

char **path_split_components(const char *path, size_t *count) {
  size_t runs = 0;
  for (const char *p = path; *p != '\0'; p++)
    if (*p == '/' && p[1] != '/') runs++;
  auto **list = static_cast<char **>(xol_support::sys_malloc((runs + 2) * sizeof(char *)));
  if (list == nullptr) return nullptr;
  size_t n = 0;
  const char *start = path;
  for (const char *p = path;; p++) {
    const bool cut = (*p == '/' && p[1] != '/') || (*p == '\0' && p != start);
    if (cut) {
      const char *end = *p == '\0' ? p : p + 1;
      list[n] = copy_n(start, static_cast<size_t>(end - start));
      if (list[n] == nullptr) {
        free_components(list);
        return nullptr;
      }
      list[++n] = nullptr;
      start = end;
    }
    if (*p == '\0') break;
  }
  list[n] = nullptr;
  *count = n;
  return list;
}

char *make_relative_prefix_common(const char *program_name, const char *bin_prefix,
                                  const char *prefix, int resolve_links) {
  if (program_name == nullptr || bin_prefix == nullptr || prefix == nullptr) return nullptr;

  char *found = find_program(program_name);
  if (found == nullptr) return nullptr;
  char *full = resolve_links ? lrealpath(found) : copy(found);
  free(found);
  if (full == nullptr) return nullptr;

  size_t p = 0, b = 0, r = 0;
  char **prog = path_split_components(full, &p);
  free(full);
  char **bin = prog != nullptr ? path_split_components(bin_prefix, &b) : nullptr;
  char **pre = nullptr;
  char *result = nullptr;
  // An empty program path has no component, so no program name to drop
  // and no directory to relocate to.
  if (bin == nullptr || p == 0) goto done;
  p--;                                                     // the program's own name
  if (p == b && same_components(prog, bin, p)) goto done;  // running from the bin prefix itself

  pre = path_split_components(prefix, &r);
  if (pre == nullptr) goto done;
  {
    const size_t limit = b < r ? b : r;
    size_t k = 0;
    while (k < limit && strcmp(bin[k], pre[k]) == 0) k++;
    if (k == 0) goto done;

    size_t len = 0;
    for (size_t i = 0; i < p; i++) len += strlen(prog[i]);
    len += 3 * (b - k);
    for (size_t i = k; i < r; i++) len += strlen(pre[i]);
    result = static_cast<char *>(xol_support::sys_malloc(len + 1));
    if (result == nullptr) goto done;
    char *out = result;
    auto put = [&out](const char *s) {
      const size_t n = strlen(s);
      memcpy(out, s, n);
      out += n;
    };
    for (size_t i = 0; i < p; i++) put(prog[i]);
    for (size_t i = k; i < b; i++) put("../");
    for (size_t i = k; i < r; i++) put(pre[i]);
    *out = '\0';
  }

done:
  free_components(prog);
  free_components(bin);
  free_components(pre);
  return result;
}

extern "C" {

char *lrealpath(const char *path) {
  // realpath allocates a buffer of the size the path needs.
  if (char *resolved = realpath(path, nullptr)) return resolved;
  return copy(path);
}

char *getpwd(void) {
  if (pwd_memo != nullptr) return pwd_memo;
  if (pwd_errno != 0) {
    errno = pwd_errno;
    return nullptr;
  }
  struct stat env_st, dot_st;
  char *env = getenv("PWD");
  if (env != nullptr && env[0] == '/' && stat(env, &env_st) == 0 && stat(".", &dot_st) == 0 &&
      env_st.st_ino == dot_st.st_ino && env_st.st_dev == dot_st.st_dev)
    return pwd_memo = env;

  for (size_t size = 4097;; size *= 2) {
    char *buf = static_cast<char *>(xmalloc(size));
    if (getcwd(buf, size) != nullptr) return pwd_memo = buf;
    const int e = errno;
    free(buf);
    if (e != ERANGE) {
      pwd_errno = e;
      errno = e;
      return nullptr;
    }
  }
}

char *make_relative_prefix(const char *program_name, const char *bin_prefix, const char *prefix) {
  return make_relative_prefix_common(program_name, bin_prefix, prefix, 1);
}

char *make_relative_prefix_ignore_links(const char *program_name, const char *bin_prefix,
                                        const char *prefix) {
  return make_relative_prefix_common(program_name, bin_prefix, prefix, 0);
}

}  // extern "C"
