// a.out archives written by the library: BSD-style, with the symbol map
// ("__.SYMDEF"); llvm-ar lists the members, the map reads back and the
// members are recognised.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <sstream>

#include <xol/archive.h>

#include "common/testutil.h"
#include "helpers.h"

namespace {

// Two small objects are built on disk, reopened as input handles, chained into an archive and
// written out; the result is then checked from outside with llvm-ar and from inside by walking the
// map and the members.
TEST(AoutArchive, WrittenWithAMapThatReadsBack) {
  std::vector<std::string> paths;
  std::vector<xol *> members;
  const char *names[] = {"one.o", "two.o"};
  for (int i = 0; i < 2; i++) {
    aout_fixture::File f;
    f.text.assign(8, 0x90);
    // Only the first symbol is both external and defined, so each object should add one map entry:
    // _local lacks N_EXT and _undef has no definition.
    f.symbols = {{i == 0 ? "_alpha" : "_beta", N_TEXT | N_EXT, 0, 0, 0},
                 {"_local", N_TEXT, 0, 0, 4},
                 {"_undef", N_UNDF | N_EXT, 0, 0, 0}};
    paths.push_back(xol_test::temp_path(names[i]));
    xol_test::write_file(paths.back(), aout_fixture::to_string(aout_fixture::build(f)));
    members.push_back(xol_openr(paths.back().c_str(), "a.out-i386-linux"));
    ASSERT_NE(members.back(), nullptr);
  }
  // The archive takes its members as a linked list, so this order is the one expected in both
  // listings below.
  members[0]->next_member = members[1];
  std::string path = xol_test::temp_path("lib.a");
  unlink(path.c_str());
  xol *arch = xol_openw(path.c_str(), "a.out-i386-linux");
  ASSERT_NE(arch, nullptr);
  ASSERT_TRUE(xol_set_format(arch, xol_format_archive));
  arch->flags |= FILEF_DETERMINISTIC;
  arch->has_symbol_map = 1;
  ASSERT_TRUE(xol_set_archive_head(arch, members[0]));
  ASSERT_TRUE(xol_close(arch)) << xol_errmsg(xol_get_error());
  // Members are closed only after the archive, whose list still links them while it is being
  // closed.
  for (xol *m : members) xol_close(m);

  // llvm-ar takes a map for one only under a BSD 4.4 name ("#1/..."), so it
  // lists the traditional "__.SYMDEF" among the members.
  EXPECT_EQ(xol_test::run_output("llvm-ar t " + path), "__.SYMDEF\none.o\ntwo.o\n");

  aout_test::Handle in(xol_openr(path.c_str(), "a.out-i386-linux"));
  ASSERT_TRUE(xol_check_format(in.get(), xol_format_archive));
  ASSERT_TRUE(in->has_symbol_map);
  std::set<std::string> mapped;
  xol_archive_symbol *entry = nullptr;
  // UINT64_MAX serves both to ask for the first entry and to signal the end.
  for (uint64_t i = xol_get_next_mapent(in.get(), UINT64_MAX, &entry); i != UINT64_MAX;
       i = xol_get_next_mapent(in.get(), i, &entry))
    mapped.insert(entry->name);
  EXPECT_EQ(mapped, (std::set<std::string>{"_alpha", "_beta"}));
  std::vector<std::string> seen;
  xol *prev = nullptr;
  while (xol *m = xol_openr_next_archived_file(in.get(), prev)) {
    EXPECT_TRUE(xol_check_format(m, xol_format_object));
    EXPECT_EQ(m->target, &i386linux_vec);
    auto syms = aout_test::symbols(m);
    // All three symbols survive in the member, including the two the map leaves out.
    EXPECT_EQ(syms.size(), 3u);
    seen.push_back(m->filename);
    prev = m;
  }
  // The walk skips the map, although llvm-ar lists it as a member.
  EXPECT_EQ(seen, (std::vector<std::string>{"one.o", "two.o"}));
}

}  // namespace
