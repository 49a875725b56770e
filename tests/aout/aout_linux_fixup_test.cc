// The i386 Linux shared-library fix-ups: hand-made program and library
// stub objects linked in process, with the ".linux-dynamic" words checked
// against values worked out by hand.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/testutil.h"
#include "helpers.h"

namespace {

using aout_fixture::File;
using aout_fixture::Symbol;
using aout_test::Handle;

std::string g_messages;

// Messages expanded with their arguments (those without the client's own
// directives %B and %A, which only the format is kept of).
void einfo(const char *format, ...) {
  if (std::strstr(format, "%B") != nullptr || std::strstr(format, "%A") != nullptr) {
    g_messages += format;
    return;
  }
  char buffer[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  g_messages += buffer;
}

bool add_element(xol_link_info *, xol *, const char *, xol **) { return true; }
bool undefined(xol_link_info *, const char *, xol *, xol_section *, xol_vma, bool) { return true; }
bool add_to_set(xol_link_info *, xol_link_hash_entry *, xol_reloc_code, xol *, xol_section *,
                xol_vma) {
  return true;
}

struct Options {
  bool size = true;             // call the sizing before laying out
  std::vector<File> late = {};  // inputs added after the sizing
};

struct Result {
  bool sized;
  xol_error size_error;
  bool ok;
  Handle output;                  // reopened when the link succeeded
  uint64_t fixup_offset = 0;      // of ".linux-dynamic" within the data
  std::vector<uint32_t> words{};  // the section's words in the output
};

// Links FILES into a QMAGIC output with text at 0x1020, ".linux-dynamic"
// placed after the inputs' data.
Result link(const std::vector<File> &files, const std::string &name, const Options &opt = {}) {
  g_messages.clear();
  xol_error_handler_type saved = xol_set_error_handler(einfo);
  std::vector<Handle> inputs;
  for (size_t i = 0; i < files.size() + opt.late.size(); i++) {
    const File &f = i < files.size() ? files[i] : opt.late[i - files.size()];
    inputs.push_back(aout_test::open_object(f, name + "-in" + std::to_string(i) + ".o"));
    EXPECT_TRUE(inputs.back() != nullptr);
  }
  std::string path = xol_test::temp_path(name + ".aout");
  xol *out = xol_openw(path.c_str(), "a.out-i386-linux");
  EXPECT_TRUE(out != nullptr && xol_set_format(out, xol_format_object) &&
              xol_set_arch_mach(out, xol_arch_i386, 0) && aout_32_make_sections(out));
  out->flags |= FILEF_DEMAND_PAGED | FILEF_TEXT_READONLY;
  xol_link_callbacks cb{};
  cb.add_archive_element = add_element;
  cb.undefined_symbol = undefined;
  cb.add_to_set = add_to_set;
  cb.einfo = einfo;
  xol_link_info info{};
  info.executable = 1;
  info.callbacks = &cb;
  info.output = out;
  info.inputs_tail = &info.inputs;
  info.hash = xol_link_hash_table_create(out);
  bool ok = info.hash != nullptr;
  Result r{true, xol_error_no_error, false, nullptr};
  for (size_t i = 0; i < inputs.size() && ok; i++) {
    if (i == files.size() && opt.size) {
      r.sized = xol_i386linux_size_dynamic_sections(out, &info);
      r.size_error = xol_get_error();
    }
    if (inputs[i] == nullptr) ok = false;
    if (!ok) break;
    *info.inputs_tail = inputs[i].get();
    info.inputs_tail = &inputs[i]->next_link_input;
    ok = xol_link_add_symbols(inputs[i].get(), &info);
  }
  if (ok && opt.size && opt.late.empty()) {
    r.sized = xol_i386linux_size_dynamic_sections(out, &info);
    r.size_error = xol_get_error();
  }
  aout_file_data *od = aout_data(out);
  xol_section *osec[3] = {od->text_section, od->data_section, od->bss_section};
  uint64_t size[3] = {0, 0, 0};
  osec[0]->vma = 0x1020;
  osec[0]->vma_set = 1;
  xol_section *fixups = nullptr;
  for (Handle &h : inputs) {
    if (h == nullptr) continue;
    aout_file_data *ad = aout_data(h.get());
    xol_section *isec[3] = {ad->text_section, ad->data_section, ad->bss_section};
    for (int i = 0; i < 3; i++) {
      isec[i]->output_section = osec[i];
      isec[i]->output_offset = size[i];
      if (i < 2 && isec[i]->size != 0) {
        xol_link_order *p = xol_new_link_order(out, osec[i]);
        p->type = xol_link_order_type_indirect;
        p->offset = size[i];
        p->size = isec[i]->size;
        p->section = isec[i];
      }
      size[i] += isec[i]->size;
    }
    if (xol_section *s = xol_get_section_by_name(h.get(), ".linux-dynamic")) fixups = s;
  }
  if (fixups != nullptr) {
    // The fix-up bytes are the linker's own: no link order copies them.
    r.fixup_offset = size[1];
    fixups->output_section = osec[1];
    fixups->output_offset = size[1];
    size[1] += fixups->size;
  }
  for (int i = 0; i < 3; i++) {
    osec[i]->flags |= i < 2 ? SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS : SECF_ALLOC;
    xol_set_section_size(out, osec[i], size[i]);
  }
  ok = ok && r.sized && xol_final_link(out, &info);
  uint64_t fixup_size = fixups != nullptr ? fixups->size : 0;
  xol_link_hash_table_free(out, info.hash);
  bool closed = xol_close(out);
  xol_set_error_handler(saved);
  r.ok = ok && closed;
  if (r.ok) {
    r.output.reset(xol_openr(path.c_str(), "a.out-i386-linux"));
    EXPECT_TRUE(r.output != nullptr && xol_check_format(r.output.get(), xol_format_object));
    std::vector<uint8_t> bytes(fixup_size);
    EXPECT_TRUE(fixup_size == 0 ||
                xol_get_section_contents(r.output.get(), aout_data(r.output.get())->data_section,
                                         bytes.data(), static_cast<int64_t>(r.fixup_offset),
                                         fixup_size));
    for (size_t k = 0; k + 4 <= bytes.size(); k += 4)
      r.words.push_back(bytes[k] | bytes[k + 1] << 8 | bytes[k + 2] << 16 |
                        uint32_t{bytes[k + 3]} << 24);
  }
  return r;
}

// A program whose text holds printf at 0x1234 and foo at 0x1230 once
// linked (text starts at 0x1020).
File program() {
  File f;
  f.text.assign(0x220, 0x90);
  f.data.assign(8, 0);
  f.symbols = {{"_start", N_TEXT | N_EXT, 0, 0, 0},
               {"printf", N_TEXT | N_EXT, 0, 0, 0x214},
               {"foo", N_TEXT | N_EXT, 0, 0, 0x210}};
  return f;
}

File stub(std::vector<Symbol> symbols, bool conflicts = true) {
  File f;
  f.data.assign(4, 0);
  if (conflicts)
    symbols.insert(symbols.begin(), {"__SHARABLE_CONFLICTS__", N_SETA | N_EXT, 0, 0, 0});
  f.symbols = std::move(symbols);
  return f;
}

bool has_symbol(xol *abfd, const char *name) {
  for (xol_symbol *s : aout_test::symbols(abfd))
    if (std::strcmp(s->name, name) == 0) return true;
  return false;
}

TEST(AoutLinuxFixups, JumpSlotOfAProgramFunction) {
  Result r = link({program(), stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000}})}, "plt");
  ASSERT_TRUE(r.ok) << g_messages;
  // One jump pair: the displacement of a 5-byte jump at 0x60001000 to
  // 0x1234, and the operand's address.
  EXPECT_EQ(r.words, (std::vector<uint32_t>{1, 0xa000022f, 0x60001001, 0}));
  EXPECT_FALSE(has_symbol(r.output.get(), "__PLT_printf"));
  EXPECT_TRUE(has_symbol(r.output.get(), "printf"));
}

TEST(AoutLinuxFixups, BuiltinFixupsFollowAZeroPair) {
  // foo redefined as absolute makes a built-in fix-up; the second
  // __PLT_printf makes a jump fix-up at adding, and the tally one more for
  // the first definition.
  Result r = link({program(),
                   stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000},
                         {"foo", N_ABS | N_EXT, 0, 0, 0x60002000},
                         {"__BUILTIN_FIXUPS__", N_ABS | N_EXT, 0, 0, 0x60004000}}),
                   stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001010}}, false)},
                  "builtin");
  ASSERT_TRUE(r.ok) << g_messages;
  EXPECT_EQ(r.words, (std::vector<uint32_t>{4, 0xa000022f, 0x60001001, 0xa000021f, 0x60001011, 0, 0,
                                            0x1230, 0x60002000, 0x60004000}));
  EXPECT_EQ(g_messages, "");
}

TEST(AoutLinuxFixups, SizingFailures) {
  struct Case {
    const char *name;
    File stub;
    const char *message;
  };
  const Case cases[] = {
      {"versioned", stub({{"__NEEDS_SHRLIB_libc_4", N_UNDF | N_EXT, 0, 0, 0}}),
       "Output file requires shared library `libc.so.4'\n"},
      {"plain", stub({{"__NEEDS_SHRLIB_libm", N_UNDF | N_EXT, 0, 0, 0}}),
       "Output file requires shared library `libm'\n"},
      // Fix-ups, but no stub made ".linux-dynamic" to hold them.
      {"no-section", stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000}}, false), ""},
  };
  for (const Case &c : cases) {
    Result r = link({program(), c.stub}, std::string("size-") + c.name);
    EXPECT_FALSE(r.sized) << c.name;
    EXPECT_EQ(r.size_error, xol_error_bad_value) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(g_messages, c.message) << c.name;
  }
}

TEST(AoutLinuxFixups, WriterKeepsToTheSizedSection) {
  File plt = stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000}});
  // The sizing never ran: no contents to fill, the link fails.
  Options unsized;
  unsized.size = false;
  Result r = link({program(), plt}, "unsized", unsized);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(g_messages.find("was not sized"), std::string::npos) << g_messages;

  // A fix-up made after the sizing (a second __PLT_printf, against the
  // first's absolute address) has no room: the newest pair is written, the
  // count says one, and the mismatch is reported.
  Options late;
  late.late = {stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001010}}, false)};
  r = link({program(), plt}, "late", late);
  ASSERT_TRUE(r.ok) << g_messages;
  EXPECT_EQ(r.words, (std::vector<uint32_t>{1, 0xffffffeb, 0x60001011, 0}));
  EXPECT_EQ(g_messages, "Warning: fixup count mismatch\n");
}

TEST(AoutLinuxFixups, OtherTargetsAreNotSized) {
  std::string path = xol_test::temp_path("fixup-other.o");
  xol *out = xol_openw(path.c_str(), "elf32-i386");
  ASSERT_TRUE(out != nullptr);
  xol_link_info info{};
  EXPECT_TRUE(xol_i386linux_size_dynamic_sections(out, &info));
  xol_close(out);
}

}  // namespace
