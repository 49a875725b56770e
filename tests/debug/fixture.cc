/*
 * Turns pieces of DWARF into assembler source and has clang build an object from it. Callers store
 * what line_program returns in a field, assembly joins the fields under section headers, and
 * assemble writes the text out and builds it.
 */
#include "debug/fixture.h"

#include "common/testutil.h"
#include "debug/peer.h"

namespace xol_test {

std::string DwarfAsm::line_program(const std::string &name, int version,
                                   const std::vector<std::string> &dirs,
                                   const std::vector<std::pair<std::string, int>> &files,
                                   const std::string &program, int line_range, int opcode_base) {
  // Both lengths are label differences that the assembler resolves; each counts from just after
  // its own field.
  std::string s = name + ":\n" + word(name + "_end - " + name + "_start") + name + "_start:\n" +
                  half(version) + word(name + "_hdr_end - " + name + "_hdr") + name + "_hdr:\n" +
                  byte(1);         // minimum instruction length
  if (version >= 4) s += byte(1);  // maximum operations per instruction
  s += byte(1) + byte(-5) + byte(line_range) + byte(opcode_base);
  static const int lengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  // Opcode numbers start at 1, so base 13 writes twelve operand counts and base 0 or 1 writes
  // none.
  for (int i = 1; i < opcode_base; ++i) s += byte(i <= 12 ? lengths[i - 1] : 0);
  for (const std::string &d : dirs) s += str(d);
  // An empty name ends the list, even when there are no directories.
  s += byte(0);
  for (const auto &[f, d] : files) s += str(f) + uleb(d) + uleb(0) + uleb(0);
  s += byte(0);
  s += name + "_hdr_end:\n" + program + name + "_end:\n";
  return s;
}

std::string DwarfAsm::assembly() const {
  return "  .text\n" + text + "  .section .debug_abbrev,\"\",@progbits\n" + abbrev +
         "  .section .debug_info,\"\",@progbits\n" + info +
         "  .section .debug_line,\"\",@progbits\n" + line +
         "  .section .debug_ranges,\"\",@progbits\n" + ranges;
}

std::string assemble(const std::string &source, const std::string &name, bool is64) {
  std::string src = temp_path(name + ".s");
  std::string obj = temp_path(name);
  write_file(src, source);
  std::string target = is64 ? "--target=x86_64-linux-gnu" : "--target=i386-linux-gnu";
  // The quotes keep a path with spaces as one argument.
  if (!build("clang -fintegrated-as -c " + target + " -o '" + obj + "' '" + src + "'")) return "";
  return obj;
}

}  // namespace xol_test
