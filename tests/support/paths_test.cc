// Path components, prefix relocation, lrealpath and getpwd.

#include <xol/sundry.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/testutil.h"
#include "support/alloc-seam.h"
#include "support/paths.h"

namespace {

using xol_test::temp_path;

using xol_test::take_string;

void make_executable(const std::string &path) {
  xol_test::write_file(path, "#!/bin/sh\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Sets an environment variable for the scope of one test.
struct EnvVar {
  std::string name;
  bool had;
  std::string old;
  EnvVar(const char *n, const char *value) : name(n) {
    const char *v = getenv(n);
    had = v != nullptr;
    if (had) old = v;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvVar() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

TEST(Paths, SplitComponents) {
  const struct {
    const char *path;
    std::vector<std::string> parts;
  } cases[] = {
      {"/usr/local/bin/", {"/", "usr/", "local/", "bin/"}},
      {"/usr/bin", {"/", "usr/", "bin"}},
      {"a//b", {"a//", "b"}},
      {"//", {"//"}},
      {"name", {"name"}},
      {"", {}},
      {"x///y//z/", {"x///", "y//", "z/"}},
  };
  for (const auto &c : cases) {
    size_t n = 99;
    char **list = path_split_components(c.path, &n);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (size_t i = 0; list[i]; i++) got.push_back(list[i]);
    EXPECT_EQ(got, c.parts) << c.path;
    EXPECT_EQ(n, c.parts.size()) << c.path;
    xol_support::free_components(list);
  }
  // Every allocation may fail; what was made is freed (the sanitizer build
  // reports leaks).
  for (unsigned long fail = 1; fail <= 4; fail++) {
    size_t n;
    xol_support::arm_alloc_failure(fail);
    EXPECT_EQ(path_split_components("/usr/bin", &n), nullptr) << fail;
    xol_support::disarm_alloc_failure();
  }
}

TEST(Paths, RelativePrefixExamples) {
  // None of these programs exists, so resolving links changes nothing.
  EnvVar path("PATH", "/nonexistent-xol-dir");
  const struct {
    const char *program, *bin, *prefix, *want;
  } cases[] = {
      {"/opt/x/bin/prog", "/usr/local/bin/", "/usr/local/lib/plugins", "/opt/x/bin/../lib/plugins"},
      {"/usr/local/bin/prog", "/usr/local/bin/", "/usr/local/lib/plugins", "(null)"},
      {"/opt/x/bin/prog", "/usr/bin/", "lib/plugins", "(null)"},
      // Without a trailing '/', "bin" is not the program's "bin/".
      {"/usr/local/bin/prog", "/usr/local/bin", "/usr/local/lib/plugins",
       "/usr/local/bin/../lib/plugins"},
      {"/opt/t/bin/ld", "/usr/bin", "/usr/bin/../lib/xol-plugins",
       "/opt/t/bin/../bin/../lib/xol-plugins"},
      {"/opt/x/bin/prog", "", "/usr/lib", "(null)"},
      {"/opt/x/bin/prog", "/usr/bin/", "", "(null)"},
      {"/opt/x/bin/prog", "/", "/lib/p", "/opt/x/bin/lib/p"},
      // Not found anywhere: used unchanged, giving a relative result.
      {"no-such-program-xol", "/usr/local/bin/", "/usr/local/lib/plugins", "../lib/plugins"},
      // The empty name has no component at all.
      {"", "/usr/local/bin/", "/usr/local/lib/plugins", "(null)"},
      {"", "", "", "(null)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(take_string(make_relative_prefix(c.program, c.bin, c.prefix)), c.want)
        << c.program << " " << c.bin << " " << c.prefix;
    EXPECT_EQ(take_string(make_relative_prefix_ignore_links(c.program, c.bin, c.prefix)), c.want)
        << c.program << " " << c.bin << " " << c.prefix;
  }
  EXPECT_EQ(make_relative_prefix(nullptr, "/usr/bin/", "/usr/lib"), nullptr);
  EXPECT_EQ(make_relative_prefix("/a/b", nullptr, "/usr/lib"), nullptr);
  EXPECT_EQ(make_relative_prefix("/a/b", "/usr/bin/", nullptr), nullptr);
  // /usr/bin/ld may be a link elsewhere; without resolving it stays put.
  EXPECT_EQ(take_string(make_relative_prefix_ignore_links("/usr/bin/ld", "/usr/bin",
                                                          "/usr/bin/../lib/xol-plugins")),
            "/usr/bin/../bin/../lib/xol-plugins");
}

TEST(Paths, RelativePrefixSearchesPath) {
  const std::string dir = temp_path("pathsearch");
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/a").c_str(), 0755);
  mkdir((dir + "/a/tool").c_str(), 0755);  // a directory of that name is skipped
  mkdir((dir + "/b").c_str(), 0755);
  mkdir((dir + "/c").c_str(), 0755);
  make_executable(dir + "/b/tool");
  xol_test::write_file(dir + "/c/plain", "");  // not executable
  const std::string longdir = "/" + std::string(6000, 'x');

  const struct {
    std::string path;
    const char *program;
    std::string want;
  } cases[] = {
      {longdir + ":" + dir + "/a:" + dir + "/b", "tool", dir + "/b/../lib/p"},
      {dir + "/b/", "tool", dir + "/b/../lib/p"},
      {dir + "/c:" + dir + "/b", "plain", "../lib/p"},
      {"", "tool", "../lib/p"},  // one empty element: "./tool" is not there
  };
  for (const auto &c : cases) {
    EnvVar path("PATH", c.path.c_str());
    EXPECT_EQ(take_string(make_relative_prefix(c.program, "/usr/bin/", "/usr/lib/p")), c.want)
        << c.path.substr(0, 80);
  }
  {
    // An empty element stands for the current directory.
    EnvVar path("PATH", ":/nonexistent-xol-dir");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir((dir + "/b").c_str()), 0);
    std::string got =
        take_string(make_relative_prefix_ignore_links("tool", "/usr/bin/", "/usr/lib/p"));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(got, "./../lib/p");
  }
  {
    EnvVar path("PATH", nullptr);  // unset: the name is used as it is
    EXPECT_EQ(take_string(make_relative_prefix("tool", "/usr/bin/", "/usr/lib/p")), "../lib/p");
  }
}

TEST(Paths, RelativePrefixResolvesLinks) {
  const std::string dir = temp_path("links");
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/real").c_str(), 0755);
  mkdir((dir + "/real/bin").c_str(), 0755);
  make_executable(dir + "/real/bin/prog");
  mkdir((dir + "/shown").c_str(), 0755);
  ASSERT_EQ(symlink((dir + "/real/bin/prog").c_str(), (dir + "/shown/prog").c_str()), 0);
  char *real = realpath(dir.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string canon = take_string(real);

  const std::string link = dir + "/shown/prog";
  EXPECT_EQ(take_string(make_relative_prefix(link.c_str(), "/usr/bin/", "/usr/lib/p")),
            canon + "/real/bin/../lib/p");
  EXPECT_EQ(take_string(make_relative_prefix_ignore_links(link.c_str(), "/usr/bin/", "/usr/lib/p")),
            dir + "/shown/../lib/p");

  // Out of memory at any step gives null, never a partial result or a leak.
  const std::string want = canon + "/real/bin/../lib/p";
  bool succeeded = false;
  for (unsigned long fail = 1; fail < 40 && !succeeded; fail++) {
    xol_support::arm_alloc_failure(fail);
    char *r = make_relative_prefix(link.c_str(), "/usr/bin/", "/usr/lib/p");
    const bool fired = xol_support::alloc_fail_countdown == 0;
    xol_support::disarm_alloc_failure();
    if (fired)
      EXPECT_EQ(r, nullptr) << "failing allocation " << fail;
    else {
      EXPECT_EQ(take_string(r), want);
      succeeded = true;
      r = nullptr;
    }
    free(r);
  }
  EXPECT_TRUE(succeeded);
}

TEST(Paths, Lrealpath) {
  const std::string dir = temp_path("lreal");
  mkdir(dir.c_str(), 0755);
  xol_test::write_file(dir + "/f", "");
  ASSERT_EQ(symlink((dir + "/f").c_str(), (dir + "/l").c_str()), 0);
  const std::string canon = take_string(realpath((dir + "/f").c_str(), nullptr));
  EXPECT_EQ(take_string(lrealpath((dir + "/l").c_str())), canon);
  EXPECT_EQ(take_string(lrealpath((dir + "/./l").c_str())), canon);
  EXPECT_EQ(take_string(lrealpath("no/such/path")), "no/such/path");
  // Longer than any fixed buffer of PATH_MAX: still copied whole.
  const std::string long_path = "/" + std::string(5000, 'y') + "/z";
  EXPECT_EQ(take_string(lrealpath(long_path.c_str())), long_path);
  xol_support::arm_alloc_failure(1);
  EXPECT_EQ(lrealpath("no/such/path"), nullptr);
  xol_support::disarm_alloc_failure();
}

// getpwd decides once per process, so each case runs in a child and reports
// what it saw on standard error.
TEST(Paths, Getpwd) {
  const std::string dir = temp_path("pwd");
  mkdir(dir.c_str(), 0755);
  const std::string canon = take_string(realpath(dir.c_str(), nullptr));
  const std::string link = temp_path("pwd-link");
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);

  // PWD naming a link to the current directory is returned as it is: the
  // variable's own storage, not a copy.
  auto r = xol_test::run_in_child([&] {
    if (chdir(dir.c_str()) != 0) _exit(2);
    setenv("PWD", link.c_str(), 1);
    char *p = getpwd();
    fprintf(stderr, "%s %d %d", p, p == getenv("PWD"), getpwd() == p);
  });
  EXPECT_EQ(r.err, link + " 1 1");

  // A relative or stale PWD is not trusted.
  for (const char *pwd : {"relative/dir", "/", static_cast<const char *>(nullptr)}) {
    r = xol_test::run_in_child([&] {
      if (chdir(dir.c_str()) != 0) _exit(2);
      if (pwd)
        setenv("PWD", pwd, 1);
      else
        unsetenv("PWD");
      fputs(getpwd(), stderr);
    });
    EXPECT_EQ(r.err, canon) << (pwd ? pwd : "(unset)");
  }

  // A removed current directory: the failure is remembered with its errno.
  r = xol_test::run_in_child([&] {
    const std::string gone = dir + "/gone";
    if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
      _exit(2);
    unsetenv("PWD");
    errno = 0;
    char *p = getpwd();
    const int e1 = errno;
    if (chdir("/") != 0) _exit(2);
    errno = 0;
    char *q = getpwd();
    fprintf(stderr, "%d %d %d", p == nullptr && q == nullptr, e1 == ENOENT, errno == ENOENT);
  });
  EXPECT_EQ(r.err, "1 1 1");
}

}  // namespace
