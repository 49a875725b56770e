// The "plugin" target, driven by a plug-in of the tests' own
// (fake-plugin.c) and by LLVM's linker plug-in.  The plug-in is searched
// for and loaded once per process, so every case runs in a forked child
// of a parent that never reaches this target.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <xol/xol.h>

#include "common/testutil.h"
#include "plugin/helpers.h"

namespace {

using namespace xol_plugin_test;
using xol_test::read_file;
using xol_test::run;
using xol_test::temp_path;
using xol_test::write_file;

// Builds the fake plug-in with DEFINES into temp_path(NAME), once.
std::string fake_plugin(const std::string &name, const std::string &defines = "") {
  static std::map<std::string, std::string> built;
  std::string path = temp_path(name);
  if (built.count(name) != 0) return path;
  std::string cmd = "clang -fintegrated-as -fuse-ld=lld -shared -fPIC -o '" + path + "' " +
                    defines + " -DFAKE_NAME='\"" + name + "\"' '" + XOL_SOURCE_DIR +
                    "/tests/plugin/fake-plugin.c' 2>&1";
  int status = 0;
  std::string out = xol_test::run_output(cmd, &status);
  if (status != 0) {
    ADD_FAILURE() << cmd << "\n" << out;
    return "";
  }
  built[name] = path;
  return path;
}

// The current position of the host file holding ABFD.
off_t host_position(xol *abfd) {
  FILE *f = xol_cache_lookup_worker(abfd, static_cast<cache_flag>(0));
  return f != nullptr ? lseek(fileno(f), 0, SEEK_CUR) : -1;
}

// ---- The fake plug-in: what the hook does, as a table ----

struct ClaimCase {
  const char *what;
  const char *script;
  bool claimed;
  const char *symbols;  // "name:class ..." in order
  const char *err;      // a text standard error must hold, or ""
  const char *out;      // a text standard output must hold, or ""
};

const ClaimCase claim_cases[] = {
    {"every kind", "XOLFAKE 0 1 add d:0 w:1 u:2 wu:3 c:4 ;", true, "d:T w:W u:U wu:w c:C ", "", ""},
    {"a kind outside the interface", "XOLFAKE 0 1 add odd:5 ;", true, "odd:U ", "assertion", ""},
    {"claimed without symbols", "XOLFAKE 0 1 none a:0 ;", true, "", "", ""},
    {"a failing hook has not claimed", "XOLFAKE 3 1 add a:0 ;", false, "", "", ""},
    {"not claimed", "XOLFAKE 0 0 add a:0 ;", false, "", "", ""},
    {"symbols for another handle", "XOLFAKE 0 1 other a:0 ;", true, "", "not being claimed", ""},
    {"a negative count", "XOLFAKE 0 1 neg a:0 ;", true, "", "invalid symbol table", ""},
    {"a count without records", "XOLFAKE 0 1 nulls ;", true, "", "invalid symbol table", ""},
    {"the hook moves the file position", "XOLFAKE 0 1 move a:0 ;", true, "a:T ", "", ""},
    {"messages take arguments", "XOLFAKE 0 1 msg a:0 ;", true, "a:T ", "",
     "xol plugin: hello and 42\n"},
    {"text of no format", "hello, world\n", false, "", "", ""},
};

TEST(PluginFake, ClaimTable) {
  std::string plugin = fake_plugin("fake.so");
  ASSERT_FALSE(plugin.empty());
  std::string log = temp_path("claim.log");
  int row = 0;
  for (const ClaimCase &c : claim_cases) {
    SCOPED_TRACE(c.what);
    std::string file = temp_path("claim-" + std::to_string(row++) + ".txt");
    write_file(file, c.script);
    std::remove(log.c_str());
    Fresh f = in_child([&] {
      setenv("XOL_FAKE_LOG", log.c_str(), 1);
      xol_plugin_set_plugin(plugin.c_str());
      xol *abfd = xol_openr(file.c_str(), nullptr);
      ASSERT_NE(abfd, nullptr);
      bool ok = xol_check_format(abfd, xol_format_object);
      EXPECT_EQ(ok, c.claimed);
      if (ok) {
        EXPECT_STREQ(abfd->target->name, "plugin");
        EXPECT_EQ(classes(symbols_of(abfd)), c.symbols);
        // The position the hook found is the one it leaves.
        std::string entry = read_file(log);
        long long pos = -1;
        size_t at = entry.rfind(' ');
        if (at != std::string::npos) pos = std::atoll(entry.c_str() + at + 1);
        EXPECT_EQ(host_position(abfd), pos) << entry;
        bool has = (abfd->flags & FILEF_HAS_SYMBOLS) != 0;
        EXPECT_EQ(has, *c.symbols != '\0');
        if (*c.symbols == '\0') EXPECT_EQ(xol_get_symtab_upper_bound(abfd), 8);
      }
      xol_close(abfd);
    });
    if (*c.err != '\0')
      EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    else
      EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.out, c.out);
    // Recognising the claimed file again for its object-only section
    // ran the hook once only.
    std::string entries = read_file(log);
    EXPECT_EQ(entries.find("\nclaim "), entries.rfind("\nclaim ")) << entries;
  }
}

// Two canonicalizations make new records for the plug-in's symbols.
TEST(PluginFake, CanonicalizeTwice) {
  std::string plugin = fake_plugin("fake.so");
  std::string file = temp_path("twice.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 b:2 ;");
  in_child([&] {
    xol_plugin_set_plugin(plugin.c_str());
    xol *abfd = xol_openr(file.c_str(), nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    std::vector<xol_symbol *> one, two;
    symbols_of(abfd, &one);
    symbols_of(abfd, &two);
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(one[0], two[0]);
    EXPECT_EQ(one[0]->name, two[0]->name);
    xol_close(abfd);
  });
}

// An archive member is offered with the archive's file, the member's
// position in it and its size; a member of a thin archive with its own.
TEST(PluginFake, ArchiveMembers) {
  std::string plugin = fake_plugin("fake.so");
  std::string dir = temp_path("members");
  run("mkdir -p '" + dir + "'");
  write_file(dir + "/one.txt", "XOLFAKE 0 1 add one:0 ;");
  write_file(dir + "/two.txt", "XOLFAKE 0 1 add two:4 ;\n");
  ASSERT_EQ(run("cd '" + dir +
                "' && llvm-ar rc fat.a one.txt two.txt && llvm-ar rcT thin.a one.txt two.txt"),
            0);
  for (const char *archive : {"fat.a", "thin.a"}) {
    SCOPED_TRACE(archive);
    std::string log = dir + "/" + archive + ".log";
    std::string path = dir + "/" + archive;
    in_child([&] {
      setenv("XOL_FAKE_LOG", log.c_str(), 1);
      xol_plugin_set_plugin(plugin.c_str());
      xol *ar = xol_openr(path.c_str(), nullptr);
      ASSERT_TRUE(xol_check_format(ar, xol_format_archive));
      std::string seen;
      for (xol *m = xol_openr_next_archived_file(ar, nullptr); m != nullptr;
           m = xol_openr_next_archived_file(ar, m)) {
        ASSERT_TRUE(xol_check_format(m, xol_format_object)) << m->filename;
        seen += classes(symbols_of(m));
      }
      EXPECT_EQ(seen, "one:T two:C ");
      xol_close(ar);
    });
    // The offsets the hook got are where the members' bytes are.
    std::istringstream lines(read_file(log));
    std::string word, name;
    int open_fd = 0;
    long long offset = 0, size = 0, pos = 0;
    int claims = 0;
    while (lines >> word) {
      if (word != "claim") {
        lines >> word;
        continue;
      }
      lines >> name >> open_fd >> offset >> size >> pos;
      claims++;
      EXPECT_EQ(open_fd, 1);
      std::string member = read_file(name[0] == '/' ? name : dir + "/" + name);
      std::string holder = std::string(archive) == "thin.a" ? member : read_file(path);
      ASSERT_LE(static_cast<size_t>(offset + size), holder.size());
      EXPECT_EQ(holder.substr(static_cast<size_t>(offset), static_cast<size_t>(size)), member);
    }
    EXPECT_EQ(claims, 2);
  }
}

// An object carrying the plug-in's script and an object-only section,
// opened with the plug-in target named: the plug-in's symbols, then the
// object-only section's global, weak, undefined and common ones.
TEST(PluginFake, ObjectOnlySection) {
  std::string plugin = fake_plugin("fake.so");
  std::string host = xol_test::compile("int host_symbol;\n", "oo-host.o");
  std::string two_globals = xol_test::compile(
      "static int local_fn(void) { return 1; }\nint g1(void) { return local_fn(); }\nint g2 = 2;\n",
      "oo-two.o", "-fno-common");
  std::string with_undefined = xol_test::compile(
      "extern int ext; int get(void) { return ext; }\nint com;\n", "oo-undef.o", "-fcommon");
  std::string junk = temp_path("oo-junk.bin");
  write_file(junk, "no object at all");
  std::string script = temp_path("oo-script.txt");
  write_file(script, "XOLFAKE 0 1 add p1:0 p2:2 p3:4 ;");
  struct Row {
    const char *what;
    std::string section;
    const char *symbols;
    int64_t bound;
    const char *err;
  } rows[] = {
      {"two globals and a local", two_globals, "p1:T p2:U p3:C g1:T g2:T ", 48, ""},
      {"an undefined and a common symbol", with_undefined, "p1:T p2:U p3:C get:T ext:U com:C ", 56,
       ""},
      {"no object inside", junk, "p1:T p2:U p3:C ", 32, "failed to open object only section"},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string file = temp_path("oo-" + std::to_string(n++) + ".o");
    ASSERT_EQ(run("llvm-objcopy --add-section .gnu_object_only='" + r.section +
                  "' --add-section .xolfake='" + script + "' '" + host + "' '" + file + "'"),
              0);
    Fresh f = in_child([&] {
      xol_plugin_set_plugin(plugin.c_str());
      xol *abfd = xol_openr(file.c_str(), "plugin");
      ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
      EXPECT_STREQ(abfd->target->name, "plugin");
      EXPECT_EQ(xol_get_symtab_upper_bound(abfd), r.bound);
      std::vector<xol_symbol *> one, two;
      std::vector<Sym> list = symbols_of(abfd, &one);
      EXPECT_EQ(classes(list), r.symbols);
      for (const Sym &s : list)
        if (s.name == "ext") EXPECT_EQ(s.flags & (SYMF_GLOBAL | SYMF_WEAK | SYMF_UNIQUE), 0u);
      // The object-only symbols are made once and shared between calls.
      symbols_of(abfd, &two);
      ASSERT_EQ(one.size(), two.size());
      EXPECT_NE(one[0], two[0]);
      if (one.size() > 3) EXPECT_EQ(one[3], two[3]);
      xol_close(abfd);
    });
    if (*r.err != '\0')
      EXPECT_NE(f.err.find(r.err), std::string::npos) << f.err;
    else
      EXPECT_EQ(f.err, "");
  }
}

// A descriptor whose bytes are in memory has no host file to offer.
TEST(PluginFake, MemoryIsNotOffered) {
  std::string plugin = fake_plugin("fake.so");
  std::string file = temp_path("memory.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 ;");
  in_child([&] {
    xol_plugin_set_plugin(plugin.c_str());
    // An output made in memory, then read back, names a file that exists.
    xol *abfd = xol_create(file.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_make_writable(abfd));
    const char *text = "XOLFAKE 0 1 add a:0 ;";
    ASSERT_EQ(xol_bwrite(text, std::strlen(text), abfd), static_cast<int64_t>(std::strlen(text)));
    ASSERT_TRUE(xol_make_readable(abfd));
    EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
    xol_close(abfd);
  });
}

// What "onload" does decides whether the library is used.
TEST(PluginFake, OnloadTable) {
  struct Row {
    const char *name;
    const char *defines;
    bool used;
  } rows[] = {
      {"no-onload.so", "-DFAKE_NO_ONLOAD", false},
      {"onload-fails.so", "-DFAKE_ONLOAD_RESULT=1", false},
      {"no-hook.so", "-DFAKE_NO_HOOK", false},
      {"good.so", "", true},
  };
  std::string file = temp_path("onload.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 ;");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string plugin = fake_plugin(r.name, r.defines);
    in_child([&] {
      xol_plugin_set_plugin(plugin.c_str());
      xol *abfd = xol_openr(file.c_str(), nullptr);
      EXPECT_EQ(xol_check_format(abfd, xol_format_object), r.used);
      xol_close(abfd);
    });
  }
}

// ---- Finding the plug-in ----

// T/bin/prog with T/lib/xol-plugins holding ENTRIES.
struct Tree {
  std::string root, plugins;
  explicit Tree(const std::string &name)
      : root(temp_path(name)), plugins(root + "/lib/xol-plugins") {
    run("rm -rf '" + root + "' && mkdir -p '" + root + "/bin' '" + plugins + "' && chmod 755 '" +
        root + "' '" + root + "/bin' '" + root + "/lib' '" + plugins + "'");
    write_file(root + "/bin/prog", "#!/bin/sh\n");
    chmod((root + "/bin/prog").c_str(), 0755);
  }
  void add(const std::string &entry, const std::string &plugin, mode_t mode = 0755) {
    run("cp '" + plugin + "' '" + plugins + "/" + entry + "'");
    chmod((plugins + "/" + entry).c_str(), mode);
  }
};

// Recognises FILE in a child after SETUP; true when it was claimed.
bool claims_in_child(const std::string &file, const std::function<void()> &setup, Fresh *f) {
  std::string flag = temp_path("claimed-flag");
  std::remove(flag.c_str());
  *f = in_child([&] {
    setup();
    xol *abfd = xol_openr(file.c_str(), nullptr);
    if (abfd != nullptr && xol_check_format(abfd, xol_format_object)) write_file(flag, "1");
    xol_close(abfd);
  });
  return xol_test::file_exists(flag);
}

TEST(PluginSearch, DirectoryEntries) {
  Tree t("tree");
  run("mkdir -m 755 '" + t.plugins + "/a-subdirectory'");
  write_file(t.plugins + "/b-text.so", "not a library\n");
  chmod((t.plugins + "/b-text.so").c_str(), 0644);
  t.add("c-group-writable.so", fake_plugin("c.so"), 0775);
  // A link into a directory that anyone may write.
  run("mkdir -p '" + t.root + "/open' && chmod 777 '" + t.root + "/open' && cp '" +
      fake_plugin("c.so") + "' '" + t.root + "/open/c.so'");
  ASSERT_EQ(symlink((t.root + "/open/c.so").c_str(), (t.plugins + "/c-link-open.so").c_str()), 0);
  // A link to a library whose hook is registered before "onload" fails.
  run("mkdir -m 755 -p '" + t.root + "/other'");
  run("cp '" + fake_plugin("d.so", "-DFAKE_ONLOAD_RESULT=1") + "' '" + t.root + "/other/d.so'");
  ASSERT_EQ(symlink((t.root + "/other/d.so").c_str(), (t.plugins + "/d-link.so").c_str()), 0);
  t.add("e-no-hook.so", fake_plugin("e.so", "-DFAKE_NO_HOOK"));
  t.add("f-good.so", fake_plugin("f.so"));
  t.add("g-good.so", fake_plugin("g.so"));
  std::string file = temp_path("search.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 ;");
  std::string log = temp_path("search.log");
  std::remove(log.c_str());
  std::string program = t.root + "/bin/prog";
  Fresh f;
  EXPECT_TRUE(claims_in_child(
      file,
      [&] {
        setenv("XOL_FAKE_LOG", log.c_str(), 1);
        xol_plugin_set_program_name(program.c_str());
      },
      &f));
  // In name order; the hook of the failed "d" does not serve "e"; "g" is
  // never tried.
  std::string entries = read_file(log);
  EXPECT_EQ(entries.substr(0, entries.find("claim")), "onload d.so\nonload e.so\nonload f.so\n");
  EXPECT_NE(f.err.find("b-text.so"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("c-group-writable.so: plug-in not loaded: writable by other users"),
            std::string::npos)
      << f.err;
  EXPECT_NE(f.err.find("c-link-open.so: plug-in not loaded: writable by other users"),
            std::string::npos)
      << f.err;
  EXPECT_EQ(f.err.find("a-subdirectory"), std::string::npos) << f.err;
}

TEST(PluginSearch, DirectoryWritableByOthers) {
  Tree t("open-tree");
  t.add("good.so", fake_plugin("good.so"));
  chmod(t.plugins.c_str(), 0777);
  std::string file = temp_path("open.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 ;");
  std::string program = t.root + "/bin/prog";
  Fresh f;
  EXPECT_FALSE(claims_in_child(
      file, [&] { xol_plugin_set_program_name(program.c_str()); }, &f));
  EXPECT_NE(f.err.find("plug-in directory not searched: writable by other users"),
            std::string::npos)
      << f.err;
}

// A bare program name is looked up in the absolute entries of PATH only.
TEST(PluginSearch, BareProgramName) {
  Tree here("cwd-tree"), there("path-tree");
  here.add("here.so", fake_plugin("here.so"));
  there.add("there.so", fake_plugin("there.so"));
  std::string file = temp_path("bare.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 ;");
  std::string log = temp_path("bare.log");
  struct Row {
    std::string path;
    const char *loaded;
  } rows[] = {
      {":bin:.:" + there.root + "/bin", "onload there.so\n"},
      {"::.", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    std::remove(log.c_str());
    Fresh f;
    bool claimed = claims_in_child(
        file,
        [&] {
          setenv("XOL_FAKE_LOG", log.c_str(), 1);
          // The current directory holds a program of the name and a plug-in
          // directory beside it, reached by the empty and relative entries.
          EXPECT_EQ(chdir((here.root + "/bin").c_str()), 0);
          setenv("PATH", r.path.c_str(), 1);
          xol_plugin_set_program_name("prog");
        },
        &f);
    EXPECT_EQ(claimed, *r.loaded != '\0');
    std::string entries = read_file(log);
    EXPECT_EQ(entries.substr(0, entries.find("claim")), r.loaded);
  }
}

// Without a name nothing is found, and names set after the first
// recognition change nothing.
TEST(PluginSearch, NamesAfterTheFirstRecognition) {
  Tree t("late-tree");
  t.add("good.so", fake_plugin("good.so"));
  std::string plugin = fake_plugin("good.so");
  std::string file = temp_path("late.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 ;");
  std::string program = t.root + "/bin/prog";
  in_child([&] {
    xol *abfd = xol_openr(file.c_str(), nullptr);
    EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
    xol_close(abfd);
    xol_plugin_set_plugin(plugin.c_str());
    xol_plugin_set_program_name(program.c_str());
    abfd = xol_openr(file.c_str(), nullptr);
    EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
    xol_close(abfd);
  });
}

// A program run with raised privileges (here set-group-ID, which the
// loader marks AT_SECURE) searches no plug-in directory: the same copy of
// xol-dump loads the plug-in beside it until the bit is set.
TEST(PluginSearch, NothingUnderRaisedPrivileges) {
  if (geteuid() != 0) GTEST_SKIP() << "making a set-group-ID copy for another group needs root";
  Tree t("secure-tree");
  t.add("good.so", fake_plugin("good.so"));
  struct statvfs fs;
  if (statvfs(t.root.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0)
    GTEST_SKIP() << "the temporary directory ignores set-ID bits";
  std::string program = t.root + "/bin/xol-dump";
  run("cp '" + std::string(XOL_BINARY_DIR) + "/xol-dump' '" + program + "'");
  std::string file = temp_path("secure.txt");
  write_file(file, "XOLFAKE 0 1 add a:0 ;");
  std::string log = temp_path("secure.log");
  auto dump = [&] {
    std::remove(log.c_str());
    std::string out = xol_test::run_output("XOL_FAKE_LOG='" + log + "' '" + program + "' '" + file +
                                           "' 2>&1");
    return std::make_pair(out, xol_test::file_exists(log) ? read_file(log) : std::string());
  };
  auto [plain_out, plain_log] = dump();
  EXPECT_EQ(plain_log.substr(0, plain_log.find("claim")), "onload good.so\n") << plain_out;
  ASSERT_EQ(chown(program.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(program.c_str(), 02755), 0);
  auto [secure_out, secure_log] = dump();
  EXPECT_EQ(secure_log, "");
  EXPECT_NE(secure_out.find("File format not recognized"), std::string::npos) << secure_out;
}

}  // namespace
