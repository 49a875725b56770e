// Temporary files: the directory they go in, unique names, and unlinking a
// path only when it is an ordinary file or a symbolic link.
//
// The directory is chosen once per process: the first of TMPDIR, TMP and
// TEMP that names a directory this process may read, write and search, else
// the first such of /tmp, /var/tmp and /usr/tmp, else ".".  Files are made
// by mkstemps, which creates them exclusively with mode 0600.

#include <xol/sundry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char *tmpdir_memo = nullptr;

bool usable_dir(const char *dir) {
  struct stat st;
  return dir != nullptr && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir, R_OK | W_OK | X_OK) == 0;
}

}  // namespace

extern "C" {

const char *choose_tmpdir(void) {
  if (tmpdir_memo != nullptr) return tmpdir_memo;
  const char *dir = nullptr;
  for (const char *var : {"TMPDIR", "TMP", "TEMP"})
    if (usable_dir(getenv(var))) {
      dir = getenv(var);
      break;
    }
  if (dir == nullptr)
    for (const char *candidate : {"/tmp", "/var/tmp", "/usr/tmp", "/tmp"})
      if (usable_dir(candidate)) {
        dir = candidate;
        break;
      }
  if (dir == nullptr) dir = ".";
  tmpdir_memo = concat(dir, "/", nullptr);
  return tmpdir_memo;
}

char *make_temp_file(const char *suffix) {
  const char *dir = choose_tmpdir();
  if (suffix == nullptr) suffix = "";
  char *name = concat(dir, "ccXXXXXX", suffix, nullptr);
  const int fd = mkstemps(name, static_cast<int>(strlen(suffix)));
  if (fd == -1) {
    const int e = errno;
    fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, strerror(e));
    abort();
  }
  if (close(fd) != 0) abort();
  return name;
}

int unlink_if_ordinary(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return unlink(path);
  return 1;
}

}  // extern "C"
