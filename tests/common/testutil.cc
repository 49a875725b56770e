// Implementation of the shared test helpers.

#include "common/testutil.h"

#include <gtest/gtest.h>

#include <xol/xol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xol_test {

namespace {
// Wraps files, shell commands and child processes for tests. Names that are not absolute resolve
// inside one directory, made on the first temp_dir() call; its path and the pid that made it are
// kept in the two variables here for the exit handler. compile() and link() put their output there
// by default, run clang through run_output(), and turn an error into a test failure plus an empty
// path. StderrCapture and run_in_child() point descriptor 2 at a file there and read it back
// afterwards.
pid_t temp_owner;
// A plain array has no destructor, so the path can still be read while exit handlers run.
char temp_made[4096];

void remove_temp_dir() {
  // Children forked by run_in_child exit through here too: only the process
  // that made the directory removes it.
  if (getpid() != temp_owner || getenv("XOL_TEST_KEEP") != nullptr) return;
  std::string cmd = std::string("rm -rf '") + temp_made + "'";
  (void)!system(cmd.c_str());
}
}  // namespace

const std::string &temp_dir() {
  // The initializer runs once, and the string is never deleted, so returned references stay valid
  // through process exit.
  static const std::string *dir = [] {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/xol-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // The size counts the terminating NUL, so the longest path accepted has 4094 characters.
    if (mkdtemp(buf.data()) == nullptr || buf.size() >= sizeof temp_made) {
      perror("mkdtemp");
      abort();
    }
    memcpy(temp_made, buf.data(), buf.size());
    temp_owner = getpid();
    atexit(remove_temp_dir);
    return new std::string(buf.data());
  }();
  return *dir;
}

std::string temp_path(const std::string &name) {
  // Absolute names pass through unchanged, which lets compile() and link() write outside the
  // temporary directory.
  if (!name.empty() && name[0] == '/') return name;
  return temp_dir() + "/" + name;
}

void write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string, the same result as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

std::string section_bytes(const std::string &file, const std::string &section,
                          const std::string &name) {
  std::string out = temp_path(name);
  if (run("llvm-objcopy -O binary --only-section=" + section + " " + file + " " + out) != 0)
    return "";
  return read_file(out);
}

std::string take_string(char *s) {
  std::string r = s != nullptr ? s : "(null)";
  free(s);
  return r;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int run(const std::string &command) {
  int status = system(command.c_str());
  // Death by a signal gives -1, while a command the shell cannot find is an ordinary exit with
  // 127.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string run_output(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

static std::string language_suffix(const std::string &language) {
  if (language == "c++") return ".cc";
  if (language == "assembler") return ".s";
  return ".c";
}

std::string compile(const std::string &source, const std::string &out, const std::string &flags,
                    const std::string &language) {
  std::string obj = temp_path(out);
  // For example, "a.o" with language "c++" has its source kept beside it as "a.o.src.cc".
  std::string src = obj + ".src" + language_suffix(language);
  write_file(src, source);
  std::string compiler = language == "c++" ? "clang++" : "clang";
  // Diagnostics must be merged into standard output, the only stream run_output() collects. FLAGS
  // stays unquoted so the shell splits it into separate arguments.
  std::string cmd = compiler + " -fintegrated-as -x " + language + " -c " + flags + " -o '" + obj +
                    "' '" + src + "' 2>&1";
  int status = 0;
  std::string msg = run_output(cmd, &status);
  if (status != 0) {
    ADD_FAILURE() << "compile failed: " << cmd << "\n" << msg;
    return "";
  }
  return obj;
}

std::string link(const std::vector<std::string> &inputs, const std::string &out,
                 const std::string &flags) {
  std::string exe = temp_path(out);
  std::string cmd = "clang -fuse-ld=lld -fintegrated-as " + flags + " -o '" + exe + "'";
  for (const auto &in : inputs) cmd += " '" + in + "'";
  cmd += " 2>&1";
  int status = 0;
  std::string msg = run_output(cmd, &status);
  if (status != 0) {
    ADD_FAILURE() << "link failed: " << cmd << "\n" << msg;
    return "";
  }
  return exe;
}

xol *open_object(const std::string &path) {
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return nullptr;
  if (!xol_check_format(abfd, xol_format_object)) {
    xol_close(abfd);
    return nullptr;
  }
  return abfd;
}

std::string build_program(const std::string &name) {
  return std::string(XOL_BINARY_DIR) + "/" + name;
}

StderrCapture::StderrCapture() {
  fflush(stderr);
  static int counter;
  // The pid and a running counter keep the files of several captures, or of forked processes,
  // apart.
  path_ = temp_path("stderr-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

std::string StderrCapture::finish() {
  // Only the first call restores the descriptor; later ones, including the destructor's, return
  // the stored text.
  if (!done_) {
    // Buffered text must go out while descriptor 2 still leads to the file.
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    done_ = true;
    text_ = read_file(path_);
    unlink(path_.c_str());
  }
  return text_;
}

StderrCapture::~StderrCapture() { finish(); }

ChildResult run_in_child(const std::function<void()> &fn) {
  std::string path = temp_path("child-stderr-" + std::to_string(getpid()));
  // Text still buffered at the fork would be copied into the child and could be written twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    // _exit() skips stdio flushing and exit handlers, so buffered output has to be flushed here.
    fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult r;
  // A child killed by SIGABRT, signal 6, for example, reports 134.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = read_file(path);
  unlink(path.c_str());
  return r;
}

}  // namespace xol_test
