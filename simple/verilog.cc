// Verilog hex: the "verilog" target, which only writes.
//
// The output is the memory-image text that Verilog's $readmemh reads: an
// address line "@AAAAAAAA" (the low 32 bits, eight upper-case hex digits)
// before each contiguous block, then the block's bytes as two-digit hex
// numbers, each followed by a space, 16 to a line.  Lines end in "\r\n".
// The contents of the loaded sections are collected as chunks sorted by
// load address, so blocks come out lowest address first.  No file is ever
// recognised as Verilog hex.
#include "simple/hex-internal.h"

namespace {

struct verilog_chunk {
  verilog_chunk *next;
  unsigned char *bytes;
  xol_vma address;
  uint64_t size;
};

struct verilog_file_data {
  verilog_chunk *chunks_head;
  verilog_chunk *chunks_tail;
};

bool hex_ready = false;

verilog_file_data *file_data(xol *abfd) {
  return static_cast<verilog_file_data *>(abfd->format_data);
}

}  // namespace

extern "C" {

bool verilog_mkobject(xol *abfd) {
  if (!hex_ready) {
    hex_init();
    hex_ready = true;
  }
  auto *tdata = static_cast<verilog_file_data *>(xol_zalloc(abfd, sizeof(verilog_file_data)));
  if (tdata == nullptr) return false;
  abfd->format_data = tdata;
  return true;
}

bool verilog_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                                  uint64_t count) {
  return xol_hex::collect_contents(abfd, file_data(abfd), section, data, offset, count);
}

bool verilog_write_object_contents(xol *abfd) {
  verilog_file_data *tdata = file_data(abfd);
  if (tdata == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  xol_hex::sort_chunks(tdata->chunks_head, tdata->chunks_tail);
  for (verilog_chunk *chunk = tdata->chunks_head; chunk != nullptr; chunk = chunk->next) {
    std::string text = "@";
    xol_hex::put_hex(text, chunk->address & 0xffffffffu, 8);
    text += "\r\n";
    for (uint64_t i = 0; i < chunk->size; i += 16) {
      uint64_t end = chunk->size - i < 16 ? chunk->size : i + 16;
      for (uint64_t j = i; j < end; j++) {
        xol_hex::put_hex(text, chunk->bytes[j], 2);
        text += ' ';
      }
      text += "\r\n";
      if (text.size() >= 65536) {
        if (!xol_hex::write_text(abfd, text)) return false;
        text.clear();
      }
    }
    if (!xol_hex::write_text(abfd, text)) return false;
  }
  return true;
}

bool verilog_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  if (arch == xol_arch_unknown) {
    abfd->arch = &xol_default_arch_struct;
    return true;
  }
  return xol_default_set_arch_mach(abfd, arch, machine);
}

}  // extern "C"

namespace {

constexpr xol_target make_verilog() {
  xol_target t = xol_hex::hex_target("verilog", xol_flavour_verilog);
  t.object_flags = 0x1bf;
  t.section_flags = 0x177;
  // Never recognised, and no archives.
  for (int f = 0; f < xol_format_end; f++) t.check_format[f] = _xol_dummy_target;
  t.set_format[xol_format_archive] = xol_false;
  t.write_contents[xol_format_archive] = xol_false;
  t.set_format[xol_format_object] = verilog_mkobject;
  t.write_contents[xol_format_object] = verilog_write_object_contents;
  t.print_symbol = xol_hex::succeed_stub<decltype(t.print_symbol)>();
  t.get_symbol_info = xol_hex::succeed_stub<decltype(t.get_symbol_info)>();
  t.set_arch_mach = verilog_set_arch_mach;
  t.set_section_contents = verilog_set_section_contents;
  t.sizeof_headers = xol_hex::succeed_stub<decltype(t.sizeof_headers)>();
  // No linking: no hash table, nothing to free, nothing to copy.
  t.link_hash_table_create = xol_hex::succeed_stub<decltype(t.link_hash_table_create)>();
  t.link_hash_table_free = xol_hex::succeed_stub<decltype(t.link_hash_table_free)>();
  t.link_just_syms = xol_hex::succeed_stub<decltype(t.link_just_syms)>();
  t.copy_link_hash_symbol_type = xol_hex::succeed_stub<decltype(t.copy_link_hash_symbol_type)>();
  return t;
}

}  // namespace

extern "C" {

extern const constinit xol_target verilog_vec = make_verilog();

}  // extern "C"
