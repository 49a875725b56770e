// Helpers of the plug-in tests: running a case in a fresh process and
// reading a descriptor's symbols.
#ifndef XOL_TESTS_PLUGIN_HELPERS_H
#define XOL_TESTS_PLUGIN_HELPERS_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include <xol/xol.h>

#include "common/testutil.h"

namespace xol_plugin_test {

using xol_test::read_file;
using xol_test::temp_path;

struct Fresh {
  int status;
  std::string err;  // standard error: the library's messages
  std::string out;  // standard output: the plug-in's messages
};

// Runs FN in a fresh child; the child fails when any expectation failed.
inline Fresh in_child(const std::function<void()> &fn) {
  std::string out_path = temp_path("child-stdout");
  // Failures recorded before the fork are the parent's, not the child's.
  auto failed_parts = [] {
    const ::testing::TestResult *result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); i++)
      if (result->GetTestPartResult(i).failed()) failed++;
    return failed;
  };
  int failed_before = failed_parts();
  xol_test::ChildResult r = xol_test::run_in_child([&] {
    int fd = open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 1);
    close(fd);
    fn();
    std::fflush(nullptr);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The child ends with _exit, past the leak check at exit: run it now.
    __lsan_do_leak_check();
#endif
#endif
    if (failed_parts() != failed_before) _exit(1);
  });
  Fresh f{r.status, r.err, read_file(out_path)};
  EXPECT_EQ(f.status, 0) << f.err << f.out;
  return f;
}

struct Sym {
  std::string name;
  char cls;
  uint32_t flags;
  const xol_section *section;
};

inline std::vector<Sym> symbols_of(xol *abfd, std::vector<xol_symbol *> *raw = nullptr) {
  std::vector<Sym> list;
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound <= 0) return list;
  std::vector<xol_symbol *> table(static_cast<size_t>(bound) / sizeof(xol_symbol *));
  int64_t n = xol_canonicalize_symtab(abfd, table.data());
  EXPECT_GE(n, 0);
  EXPECT_LT(n, static_cast<int64_t>(table.size()));
  if (n < 0) return list;
  EXPECT_EQ(table[n], nullptr) << "the table ends in a null entry";
  for (int64_t i = 0; i < n; i++) {
    xol_symbol_summary info;
    xol_get_symbol_info(abfd, table[i], &info);
    list.push_back({table[i]->name, info.symbol_class, table[i]->flags, table[i]->section});
  }
  if (raw != nullptr) raw->assign(table.begin(), table.begin() + n);
  return list;
}

inline std::string classes(const std::vector<Sym> &list) {
  std::string s;
  for (const Sym &sym : list) s += sym.name + ":" + sym.cls + " ";
  return s;
}

}  // namespace xol_plugin_test

#endif
