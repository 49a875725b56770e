// Frames through a whole link: a static program whose inputs share a
// COMDAT function and carry a function nobody calls, linked by xol-link
// and by ld.lld with --eh-frame-hdr.  The edited .eh_frame must read
// cleanly, hold as many CIEs and FDEs as ld.lld's (duplicate and collected
// code has no FDE left), and .eh_frame_hdr must list every FDE, sorted by
// function start, each entry naming the FDE of that start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

using namespace xol_test;

namespace {

struct Frames {
  std::string warnings;
  int cies = 0;
  std::map<uint64_t, uint64_t> fde_start;  // FDE address -> pc begin
};

// The CIEs and FDEs llvm-dwarfdump reads in PATH's .eh_frame, whose
// address is EH_FRAME.
Frames read_frames(const std::string &path, uint64_t eh_frame) {
  Frames f;
  std::istringstream in(run_output("llvm-dwarfdump --eh-frame '" + path + "' 2>&1"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("error") != std::string::npos || line.find("warning") != std::string::npos)
      f.warnings += line + "\n";
    std::istringstream words(line);
    std::string offset, length, id, kind;
    if (!(words >> offset >> length >> id >> kind)) continue;
    if (kind == "CIE") f.cies++;
    if (kind != "FDE") continue;
    std::string cie, pc;
    words >> cie >> pc;
    if (pc.rfind("pc=", 0) != 0) continue;
    f.fde_start[eh_frame + std::stoull(offset, nullptr, 16)] =
        std::stoull(pc.substr(3), nullptr, 16);
  }
  return f;
}

struct Header {
  uint64_t eh_frame = 0, count = 0;
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // (start, FDE address)
};

// The header table as llvm-readelf --unwind decodes it.
Header read_header(const std::string &path) {
  Header h;
  std::istringstream in(run_output("llvm-readelf --unwind '" + path + "' 2>&1"));
  uint64_t start = 0;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char *key, uint64_t *out) {
      size_t at = line.find(key);
      if (at == std::string::npos) return false;
      *out = std::stoull(line.substr(at + std::strlen(key)), nullptr, 0);
      return true;
    };
    uint64_t v = 0;
    if (h.eh_frame == 0 && value("eh_frame_ptr: ", &v)) h.eh_frame = v;
    if (value("fde_count: ", &v)) h.count = v;
    if (value("initial_location: ", &v)) start = v;
    if (value("address: ", &v)) h.entries.emplace_back(start, v);
  }
  return h;
}

struct LinkCase {
  const char *name;
  const char *options;
};

class FrameLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(FrameLink, FramesAndHeaderAgreeWithLld) {
  const LinkCase &c = GetParam();
  std::string flags = "-O0 -fno-pic -fno-stack-protector -ffunction-sections -funwind-tables";
  std::vector<std::string> objects = {
      compile("int g(int x) { return x * 3; }\n"
              "int unused_fn(int x) { return x + g(x); }\n"
              "int f(int x) { return g(x) + 1; }\n"
              "void _start(void) {\n"
              "  __asm__ volatile(\"syscall\" :: \"a\"(60), \"D\"(f(2)) : \"rcx\", \"r11\");\n"
              "  for (;;) {}\n}\n",
              "frames-main.o", flags, "c"),
      compile("template <class T> int tf(T x) { return (int)x + 1; }\n"
              "int bfun(int x) { return tf(x) + tf(1.0); }\n",
              "frames-b.o", flags, "c++"),
      compile("template <class T> int tf(T x) { return (int)x + 1; }\n"
              "int cfun(int x) { return tf(x) * 2; }\n",
              "frames-c.o", flags, "c++")};
  ASSERT_FALSE(HasFailure());
  std::string in;
  for (const std::string &o : objects) in += " '" + o + "'";
  std::string args = std::string(" --eh-frame-hdr ") + c.options + in;
  std::string lld = temp_path(std::string("frames-") + c.name + ".lld");
  std::string ours = temp_path(std::string("frames-") + c.name + ".xol");
  ASSERT_EQ(run("ld.lld -O0" + args + " -o '" + lld + "'"), 0);
  int status = 0;
  std::string err = run_output("'" + build_program("xol-link") + "' -O0 --oformat elf64-x86-64" +
                                   args + " -o '" + ours + "' 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << err;

  Header want_hdr = read_header(lld), hdr = read_header(ours);
  Frames want = read_frames(lld, want_hdr.eh_frame), got = read_frames(ours, hdr.eh_frame);
  EXPECT_EQ(got.warnings, "");
  EXPECT_GT(want.cies, 0);
  EXPECT_EQ(got.cies, want.cies);
  EXPECT_EQ(got.fde_start.size(), want.fde_start.size());

  ASSERT_NE(hdr.eh_frame, 0u) << "no .eh_frame_hdr table";
  EXPECT_EQ(hdr.count, want_hdr.count);
  ASSERT_EQ(hdr.entries.size(), got.fde_start.size());
  for (size_t i = 0; i < hdr.entries.size(); i++) {
    if (i > 0) EXPECT_LT(hdr.entries[i - 1].first, hdr.entries[i].first) << "unsorted at " << i;
    auto it = got.fde_start.find(hdr.entries[i].second);
    ASSERT_NE(it, got.fde_start.end()) << "entry " << i << " names no FDE";
    EXPECT_EQ(it->second, hdr.entries[i].first) << "entry " << i;
  }
  EXPECT_NE(run_output("llvm-readelf -lW '" + ours + "'").find("GNU_EH_FRAME"),
            std::string::npos);
}

// Without frame records there is no table to make: the link succeeds and,
// as ld.lld's, has neither .eh_frame_hdr nor PT_GNU_EH_FRAME.
TEST(FrameLinkNoFrames, NoHeaderWithoutFrames) {
  std::string obj = compile("void _start(void) { for (;;) {} }\n", "frames-none.o",
                            "-O1 -fno-asynchronous-unwind-tables -fno-unwind-tables", "c");
  ASSERT_FALSE(obj.empty());
  std::string ours = temp_path("frames-none.xol");
  int status = 0;
  std::string err = run_output("'" + build_program("xol-link") +
                                   "' -O0 --oformat elf64-x86-64 --eh-frame-hdr '" + obj +
                                   "' -o '" + ours + "' 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << err;
  std::string headers = run_output("llvm-readelf -SlW '" + ours + "'");
  EXPECT_EQ(headers.find("eh_frame_hdr"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("GNU_EH_FRAME"), std::string::npos) << headers;
}

INSTANTIATE_TEST_SUITE_P(Links, FrameLink,
                         ::testing::Values(LinkCase{"comdat", ""},
                                           LinkCase{"gc", "--gc-sections"}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
