// The temporary directory, temporary files and unlink_if_ordinary.
//
// choose_tmpdir decides once per process, so every case runs in a child.
// Cases about permissions need a user whom permissions bind: the tests run
// as root here, so those children drop to the unprivileged user "nobody"
// first, and the case is skipped when that is not possible.

#include <xol/sundry.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testutil.h"

namespace {

// Exercises directory choice, temporary file creation and conditional unlinking against a small
// real directory tree. The fixture builds that tree for each test, and its child runner sets the
// three environment variables, drops root if asked and then runs the test body. A child reports
// through standard error and its exit status, which the parent compares with the expected text.
// The status defined here means privileges could not be dropped, so tests that ask for the drop
// must check it before judging the output.
constexpr int kCannotDrop = 77;

// A directory tree that an unprivileged user may enter, removed at the end.
class TmpdirTest : public ::testing::Test {
 protected:
  // mkdtemp makes the root with mode 0700, which would shut out the unprivileged child, so it is
  // opened to 0755. The mode given to mkdir is cut by the umask, hence the explicit chmod calls
  // afterwards.
  void SetUp() override {
    char pattern[] = "/tmp/xol-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    for (const char *d : {"rw", "ro", "rw2"}) ASSERT_EQ(mkdir((root_ + "/" + d).c_str(), 0777), 0);
    ASSERT_EQ(chmod((root_ + "/rw").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root_ + "/rw2").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root_ + "/ro").c_str(), 0555), 0);
    xol_test::write_file(root_ + "/file", "");
    // With every permission bit set, only its not being a directory can rule this path out.
    ASSERT_EQ(chmod((root_ + "/file").c_str(), 0777), 0);
  }
  void TearDown() override {
    // root_ stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!root_.empty()) xol_test::run("rm -rf '" + root_ + "'");
  }

  // Runs FN in a child with TMPDIR, TMP and TEMP set as given (null
  // unsets), as an unprivileged user when UNPRIVILEGED.
  xol_test::ChildResult in_child(const char *tmpdir, const char *tmp, const char *temp,
                                 bool unprivileged, const std::function<void()> &fn) {
    // The environment and user changes happen in the child, so the parent keeps its own for later
    // cases.
    return xol_test::run_in_child([&] {
      const char *names[] = {"TMPDIR", "TMP", "TEMP"};
      const char *values[] = {tmpdir, tmp, temp};
      for (int i = 0; i < 3; i++) {
        if (values[i])
          setenv(names[i], values[i], 1);
        else
          unsetenv(names[i]);
      }
      // A process that is not root is already bound by permissions and skips the drop. The groups
      // must go before the user ID, because after setuid the process no longer has the right to
      // change them.
      if (unprivileged && geteuid() == 0) {
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
            setuid(pw->pw_uid) != 0 || geteuid() == 0)
          _exit(kCannotDrop);
      }
      fn();
    });
  }

  std::string root_;
};

TEST_F(TmpdirTest, ChoiceFromEnvironment) {
  const std::string rw = root_ + "/rw", rw2 = root_ + "/rw2", file = root_ + "/file";
  const std::string missing = root_ + "/missing", rw_slash = rw + "/";
  const struct {
    const char *name;
    const char *tmpdir, *tmp, *temp;
    std::string want;
  } cases[] = {
      {"TMPDIR first", rw.c_str(), rw2.c_str(), nullptr, rw + "/"},
      {"trailing slash kept", rw_slash.c_str(), nullptr, nullptr, rw + "//"},
      {"TMP when TMPDIR is unset", nullptr, rw2.c_str(), rw.c_str(), rw2 + "/"},
      {"TEMP last", nullptr, nullptr, rw.c_str(), rw + "/"},
      {"missing directory skipped", missing.c_str(), nullptr, rw.c_str(), rw + "/"},
      {"a file is no directory", file.c_str(), rw2.c_str(), nullptr, rw2 + "/"},
      {"fallback /tmp", missing.c_str(), "", nullptr, "/tmp/"},
  };
  for (const auto &c : cases) {
    auto r = in_child(c.tmpdir, c.tmp, c.temp, false, [] {
      const char *d = choose_tmpdir();
      setenv("TMPDIR", "/", 1);  // later changes are not seen
      // Comparing pointers, not text, shows that the second call returns the same stored string.
      fprintf(stderr, "%s|%d", d, choose_tmpdir() == d);
    });
    EXPECT_EQ(r.err, c.want + "|1") << c.name;
  }
}

TEST_F(TmpdirTest, UnwritableDirectoryIsSkipped) {
  const std::string ro = root_ + "/ro", rw = root_ + "/rw";
  auto r = in_child(ro.c_str(), rw.c_str(), nullptr, true, [] { fputs(choose_tmpdir(), stderr); });
  // Skipping must come before the checks below, since a child that could not drop never called
  // choose_tmpdir.
  if (r.status == kCannotDrop)
    GTEST_SKIP() << "running as root and cannot switch to the user nobody";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, rw + "/");
}

TEST_F(TmpdirTest, MakeTempFile) {
  const std::string rw = root_ + "/rw";
  auto r = in_child(rw.c_str(), nullptr, nullptr, false, [] {
    umask(0);  // the mode does not depend on the umask
    char *a = make_temp_file(".o");
    char *b = make_temp_file(".o");
    char *c = make_temp_file(nullptr);
    struct stat st;
    if (stat(a, &st) != 0) _exit(3);
    // The mask strips the file type bits, so a regular file with st_mode 0100600 prints as 600.
    fprintf(stderr, "%s\n%s\n%s\n%o %lld %d", a, b, c, static_cast<unsigned>(st.st_mode & 07777),
            static_cast<long long>(st.st_size), strcmp(a, b) != 0);
  });
  // Stops here if the child failed, because the splitting below relies on three newlines being
  // present.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string a, b, c, rest;
  {
    size_t p1 = r.err.find('\n'), p2 = r.err.find('\n', p1 + 1), p3 = r.err.find('\n', p2 + 1);
    a = r.err.substr(0, p1);
    b = r.err.substr(p1 + 1, p2 - p1 - 1);
    c = r.err.substr(p2 + 1, p3 - p2 - 1);
    rest = r.err.substr(p3 + 1);
  }
  const std::string prefix = rw + "/cc";
  for (const std::string *name : {&a, &b}) {
    // The name is the directory, "/cc", six generated characters and the suffix. With a
    // 22-character root the prefix has 28 characters, so the whole name has 28 + 6 + 2 = 36, and
    // 34 without a suffix.
    ASSERT_EQ(name->size(), prefix.size() + 6 + 2) << *name;
    EXPECT_EQ(name->substr(0, prefix.size()), prefix);
    EXPECT_EQ(name->substr(name->size() - 2), ".o");
    EXPECT_NE(name->substr(prefix.size(), 6), "XXXXXX");
    EXPECT_TRUE(xol_test::file_exists(*name));
  }
  EXPECT_EQ(c.size(), prefix.size() + 6);
  // Mode 600, size zero, and two calls with the same suffix gave different names.
  EXPECT_EQ(rest, "600 0 1");
}

TEST_F(TmpdirTest, MakeTempFileFailureAborts) {
  const std::string gone = root_ + "/rw/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0777), 0);
  auto r = in_child(gone.c_str(), nullptr, nullptr, false, [&] {
    // This call fixes the choice while the directory still exists. Without it, make_temp_file
    // would find the directory missing and fall back to another one instead of failing.
    choose_tmpdir();
    rmdir(gone.c_str());
    make_temp_file(".o");
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, "Cannot create temporary file in " + gone + "/: " + strerror(ENOENT) + "\n");
}

TEST_F(TmpdirTest, UnlinkIfOrdinary) {
  const std::string d = root_ + "/rw";
  const std::string file = d + "/f", dir = d + "/sub", link_to_dir = d + "/ld",
                    dangling = d + "/dl", fifo = d + "/p";
  xol_test::write_file(file, "x");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.c_str(), link_to_dir.c_str()), 0);
  ASSERT_EQ(symlink((d + "/nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  // A result of 0 means the entry was removed; 1 means it was not an ordinary file or link, or did
  // not exist. Links count as ordinary whatever they point to.
  const struct {
    std::string path;
    int result;
    bool remains;
  } cases[] = {
      {file, 0, false}, {link_to_dir, 0, false},    {dangling, 0, false},   {dir, 1, true},
      {fifo, 1, true},  {d + "/missing", 1, false}, {"/dev/null", 1, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(unlink_if_ordinary(c.path.c_str()), c.result) << c.path;
    struct stat st;
    // lstat looks at the link itself; stat would fail on the dangling link even if it were still
    // there.
    EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.remains) << c.path;
  }
  EXPECT_TRUE(xol_test::file_exists(dir)) << "the link's target stays";
}

TEST_F(TmpdirTest, UnlinkIfOrdinaryReportsUnlinkFailure) {
  const std::string victim = root_ + "/ro/f";
  // The directory is made writable just long enough to create the file. Removing an entry needs
  // write permission on its directory, not on the file, so mode 0555 is what makes unlink fail.
  ASSERT_EQ(chmod((root_ + "/ro").c_str(), 0755), 0);
  xol_test::write_file(victim, "x");
  ASSERT_EQ(chmod((root_ + "/ro").c_str(), 0555), 0);
  auto r = in_child(nullptr, nullptr, nullptr, true, [&] {
    // Cleared so that EACCES can only come from the call under test.
    errno = 0;
    const int result = unlink_if_ordinary(victim.c_str());
    fprintf(stderr, "%d %d", result, errno == EACCES);
  });
  if (r.status == kCannotDrop)
    GTEST_SKIP() << "running as root and cannot switch to the user nobody";
  // A failed unlink gives -1 with errno kept, distinct from the 1 for entries that are left alone.
  EXPECT_EQ(r.err, "-1 1");
  EXPECT_TRUE(xol_test::file_exists(victim));
}

}  // namespace
