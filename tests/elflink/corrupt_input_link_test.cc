// Links of damaged inputs driven as a simple client drives them: the
// output takes the input's own target, each input section gets an output
// section of its name, and the final link either writes an object that
// llvm-readelf reads or fails with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <xol/section.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

bool cb_true_def(xol_link_info *, xol_link_hash_entry *, xol *, xol_section *, xol_vma) {
  return true;
}
bool cb_true_common(xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type, xol_vma) {
  return true;
}
bool cb_true_undefined(xol_link_info *, const char *, xol *, xol_section *, xol_vma, bool) {
  return true;
}
void cb_einfo(const char *, ...) {}

// Every input section goes to an output section of its name, placed one
// after another from address 0.
bool lay_out(xol *output, xol_link_info *info) {
  std::vector<xol_section *> outs;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if (s->output_section != nullptr) continue;
      xol_section *o = nullptr;
      for (xol_section *c : outs)
        if (std::string(c->name) == s->name) o = c;
      if (o == nullptr) {
        o = xol_make_section_anyway_with_flags(
            output, s->name,
            s->flags & (SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_CODE | SECF_DATA |
                        SECF_READONLY));
        if (o == nullptr) return false;
        o->size = 0;
        outs.push_back(o);
      }
      uint64_t a = uint64_t(1) << std::min<unsigned>(s->alignment_power, 12);
      uint64_t at = (o->size + a - 1) & ~(a - 1);
      s->output_section = o;
      s->output_offset = at;
      o->size = at + s->size;
      o->alignment_power = std::max(o->alignment_power, s->alignment_power);
      xol_link_order *p = xol_new_link_order(output, o);
      if (p == nullptr) return false;
      p->type = xol_link_order_type_indirect;
      p->offset = at;
      p->size = s->size;
      p->section = s;
    }
  }
  return true;
}

// A short import member (Import Library Format) for ExitProcess in
// kernel32.dll for i386: a COFF input beside the ELF one.
std::vector<unsigned char> import_member() {
  const char names[] = "ExitProcess\0kernel32.dll";
  std::vector<unsigned char> m(20, 0);
  m[2] = m[3] = 0xff;
  m[6] = 0x4c;
  m[7] = 0x01;
  m[12] = sizeof names;
  m[18] = 4;  // code, imported by name
  m.insert(m.end(), names, names + sizeof names);
  return m;
}

struct LinkCase {
  const char *name;
  bool relocatable;
  bool with_import_member;  // a PE import member linked first
  xol_error error;          // what the link fails with; no_error: it succeeds
};

// Links the object at PATH (and the import member when the case asks)
// into OUT with the object's own target, placed as lay_out places them.
// True when the final link succeeded and the output was written; *ERROR
// is what the link set.
bool link_with_input_target(const std::string &path, const LinkCase &c, const std::string &out,
                            xol_error *error) {
  *error = xol_error_no_error;
  xol_init();
  xol *input = xol_openr(path.c_str(), nullptr);
  if (input == nullptr) return false;
  std::string member_path = xol_test::temp_path("kernel32-member.o");
  std::vector<unsigned char> member = import_member();
  FILE *f = std::fopen(member_path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(member.data(), 1, member.size(), f);
  std::fclose(f);
  xol *fixed = c.with_import_member ? xol_openr(member_path.c_str(), "pei-i386") : nullptr;
  xol_link_callbacks cb{};
  cb.multiple_definition = cb_true_def;
  cb.multiple_common = cb_true_common;
  cb.undefined_symbol = cb_true_undefined;
  cb.einfo = cb_einfo;
  xol_link_info info{};
  info.callbacks = &cb;
  info.inputs_tail = &info.inputs;
  info.relocatable = c.relocatable;
  info.executable = !c.relocatable;
  xol *output = nullptr;
  bool ok = xol_check_format(input, xol_format_object) &&
            (!c.with_import_member || (fixed != nullptr && xol_check_format(fixed, xol_format_object)));
  if (ok) {
    output = xol_openw(out.c_str(), input->target->name);
    ok = output != nullptr && xol_set_format(output, xol_format_object) &&
         xol_set_arch_mach(output, xol_get_arch(input), xol_get_mach(input)) &&
         xol_section_already_linked_table_init();
  }
  info.output = output;
  if (ok) info.hash = xol_link_hash_table_create(output);
  ok = ok && info.hash != nullptr;
  for (xol *in : {fixed, input}) {
    if (!ok || in == nullptr) continue;
    *info.inputs_tail = in;
    info.inputs_tail = &in->next_link_input;
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      xol_section_already_linked(in, s, &info);
    ok = xol_link_add_symbols(in, &info);
  }
  bool linked = ok && lay_out(output, &info);
  if (linked) {
    xol_set_error(xol_error_no_error);
    linked = xol_final_link(output, &info);
    *error = xol_get_error();
  }
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  xol_section_already_linked_table_free();
  bool written = false;
  if (output != nullptr) {
    if (linked) {
      written = xol_close(output);
    } else {
      xol_close_all_done(output);
      std::remove(out.c_str());
    }
  }
  if (fixed != nullptr) xol_close(fixed);
  xol_close(input);
  return written;
}

// An i386 object whose attributes section holds an unterminated string,
// linked with its own target, alone and beside a COFF import member,
// relocatable and final: the link writes an object the reader accepts,
// or (a relocatable link of COFF relocations into ELF) fails with an
// error and leaves no file.
TEST(CorruptInputLink, DamagedAttributesSectionWithItsOwnTarget) {
  const LinkCase cases[] = {
      {"relocatable", true, false, xol_error_no_error},
      {"final", false, false, xol_error_no_error},
      {"relocatable-import", true, true, xol_error_wrong_format},
      {"final-import", false, true, xol_error_no_error},
  };
  for (const LinkCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = xol_test::temp_path(std::string("bad-attributes-") + c.name + ".o");
    std::remove(out.c_str());
    xol_error error;
    bool ok = link_with_input_target(XOL_TEST_INPUTS "/i386-bad-attributes.o", c, out, &error);
    EXPECT_EQ(ok, c.error == xol_error_no_error);
    EXPECT_EQ(error, c.error);
    if (!ok) {
      EXPECT_FALSE(xol_test::file_exists(out));
      continue;
    }
    int status = -1;
    std::string sections = xol_test::run_output("llvm-readelf -S -W '" + out + "'", &status);
    EXPECT_EQ(status, 0) << sections;
    for (const char *name : {".text", ".gnu.attributes", ".symtab"})
      EXPECT_NE(sections.find(name), std::string::npos) << name << "\n" << sections;
  }
}

}  // namespace
