// xol-hexcopy: copies the loaded sections of a file to another format,
// the part of an object copier that the hex and binary targets serve.
//
//   xol-hexcopy [-I INPUT-TARGET] -O OUTPUT-TARGET IN OUT
//
// The sections that are allocated, loaded and have contents keep their
// names, flags, addresses and sizes; the start address is kept.  bench/run
// times it beside llvm-objcopy -O ihex / -O binary / -I ihex.
#include <cstdio>
#include <cstring>
#include <vector>

#include <xol/xol.h>

int main(int argc, char **argv) {
  const char *input_target = nullptr, *output_target = nullptr;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "-I") == 0)
      input_target = argv[i + 1];
    else if (std::strcmp(argv[i], "-O") == 0)
      output_target = argv[i + 1];
    else
      break;
  }
  if (output_target == nullptr || argc - i != 2) {
    std::fprintf(stderr, "usage: xol-hexcopy [-I TARGET] -O TARGET IN OUT\n");
    return 2;
  }
  xol_set_error_program_name("xol-hexcopy");
  xol *in = xol_openr(argv[i], input_target);
  if (in == nullptr || !xol_check_format(in, xol_format_object)) {
    xol_perror(argv[i]);
    return 1;
  }
  xol *out = xol_openw(argv[i + 1], output_target);
  if (out == nullptr || !xol_set_format(out, xol_format_object)) {
    xol_perror(argv[i + 1]);
    return 1;
  }
  const uint32_t want = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
  std::vector<std::pair<xol_section *, xol_section *>> pairs;
  for (xol_section *s = in->sections; s != nullptr; s = s->next) {
    if ((s->flags & want) != want || s->size == 0) continue;
    xol_section *o = xol_make_section_anyway_with_flags(out, s->name, s->flags);
    if (o == nullptr || !xol_set_section_size(out, o, s->size)) {
      xol_perror("section");
      return 1;
    }
    o->vma = s->vma;
    o->lma = s->lma;
    pairs.emplace_back(s, o);
  }
  out->start_address = in->start_address;
  std::vector<unsigned char> bytes;
  for (auto &[s, o] : pairs) {
    bytes.resize(s->size);
    if (!xol_get_section_contents(in, s, bytes.data(), 0, s->size) ||
        !xol_set_section_contents(out, o, bytes.data(), 0, s->size)) {
      xol_perror(s->name);
      return 1;
    }
  }
  if (!xol_close(out)) {
    xol_perror(argv[i + 1]);
    return 1;
  }
  xol_close(in);
  return 0;
}
