// Helpers shared by every test program: temporary directories, running the
// LLVM tools and the library's own clients, making inputs with clang and
// lld at test time, and capturing standard error.
#ifndef XOL_TESTS_TESTUTIL_H
#define XOL_TESTS_TESTUTIL_H

#include <functional>
#include <string>
#include <vector>

#include <xol/common.h>

namespace xol_test {

// A directory private to this test process, made on first use.
const std::string &temp_dir();

// temp_dir() + "/" + name.
std::string temp_path(const std::string &name);

void write_file(const std::string &path, const std::string &contents);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// The bytes of SECTION of FILE as llvm-objcopy -O binary gives them,
// through the scratch file temp_path(NAME); empty when that fails.
std::string section_bytes(const std::string &file, const std::string &section,
                          const std::string &name);
// The text of a heap string, which is freed; "(null)" for none.
std::string take_string(char *s);

// Runs a shell command; returns its exit status (-1 if it did not exit).
int run(const std::string &command);
// Runs a shell command and returns its standard output.
std::string run_output(const std::string &command, int *status = nullptr);

// Compiles SOURCE (language "c", "c++" or "assembler") with clang and the
// integrated assembler into the object OUT (a name inside temp_dir() unless
// absolute).  FLAGS are extra clang flags such as "--target=i386-linux-gnu".
// Returns the object's path; fails the current test and returns "" on error.
std::string compile(const std::string &source, const std::string &out,
                    const std::string &flags = "", const std::string &language = "c");

// Links objects (or sources) with clang through lld.  Returns the output's
// path, or "" after failing the current test.
std::string link(const std::vector<std::string> &inputs, const std::string &out,
                 const std::string &flags = "");

// An object file opened and recognised, or null.  PATH must outlive the
// descriptor, which keeps the pointer.
xol *open_object(const std::string &path);

// Path of a program built by this build (tools/, e.g. "xol-dump").
std::string build_program(const std::string &name);

// Captures what is written to file descriptor 2 between construction and
// finish() (or destruction).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::string path_;
  bool done_ = false;
  std::string text_;
};

// Runs FN in a forked child; returns the child's exit status (or 128 + the
// signal) and what it wrote to standard error.  For cases that end the
// process (out-of-memory messages, fatal handlers).
struct ChildResult {
  int status;
  std::string err;
};
ChildResult run_in_child(const std::function<void()> &fn);

}  // namespace xol_test

#endif
