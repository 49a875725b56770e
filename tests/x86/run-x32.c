/* run-x32 [-t ALIGN] FILE: runs a static x32 executable (ELFCLASS32,
   EM_X86_64) in a forked 64-bit process, as a kernel's x32 loader would.  The kernels here
   load no x32 programs, but a 64-bit process can run x32 code: x32 code is
   64-bit code whose pointers are 32 bits wide, so everything it touches
   must lie below 4 GiB.  The programs have their own _start and make
   64-bit system calls (syscall with the 64-bit numbers).

   The child maps the PT_LOAD segments at their own addresses
   (MAP_FIXED_NOREPLACE, so nothing of this process is overwritten), copies
   the file's bytes over zero-filled pages and then applies the segments'
   permissions.  A stack is mapped below 4 GiB (MAP_32BIT) and laid out as
   a program is started with (argc 0, an empty argument and environment
   list and an empty auxiliary vector, in 4-byte words).  With a PT_TLS
   segment a static thread-local block is built as x86-64 lays it out:
   the initial image followed by zeros, ending at the thread pointer, whose
   first word points to itself; arch_prctl sets %fs to it.  The child then
   jumps to the entry with the stack pointer at argc.

   Static x86-64 executables (ELFCLASS64) are run the same way, so that
   own-_start programs with thread-local data run without a C library
   setting up the thread pointer.  -t ALIGN rounds the static TLS block up
   to at least ALIGN bytes, as runtimes do whose static TLS alignment is
   larger than the segment's (Solaris: 16).

   The parent waits and exits with the child's status, or 128 + the
   signal that ended it; its own failures print "run-x32: ..." and exit
   with 127.  The program's output is the child's standard output. */

#define _GNU_SOURCE
#include <asm/prctl.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

#define PAGE 4096u
#define LIMIT 0x100000000ull /* everything below 4 GiB */
#define STACK_SIZE (1u << 20)
#define MAX_TLS (1u << 20)
#define MAX_PHNUM 64

static __attribute__((noreturn)) void fail(const char *what) {
  fprintf(stderr, "run-x32: %s\n", what);
  _exit(127);
}

static void read_at(int fd, void *buf, size_t size, uint64_t offset, const char *what) {
  char *p = buf;
  while (size > 0) {
    ssize_t n = pread(fd, p, size, (off_t)offset);
    if (n <= 0) fail(what);
    p += n;
    size -= (size_t)n;
    offset += (uint64_t)n;
  }
}

static int prot_of(uint32_t flags) {
  return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) |
         ((flags & PF_X) ? PROT_EXEC : 0);
}

/* Checks a segment's numbers: file bytes inside the file, memory below
   4 GiB, sizes that do not overflow. */
static void check_segment(const Elf64_Phdr *ph, uint64_t file_size, uint64_t limit) {
  if (ph->p_filesz > ph->p_memsz) fail("segment file size above its memory size");
  if (ph->p_offset > file_size || ph->p_filesz > file_size - ph->p_offset)
    fail("segment outside the file");
  if (ph->p_vaddr > limit || ph->p_memsz > limit - ph->p_vaddr)
    fail("segment outside the address space a program of its class can reach");
}

/* Maps the pages every PT_LOAD segment covers in one piece (two segments
   may share a page), copies the segments' bytes and then gives each page
   the permissions of every segment touching it. */
static void map_loads(int fd, const Elf64_Phdr *ph, int phnum) {
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < phnum; i++) {
    if (ph[i].p_type != PT_LOAD || ph[i].p_memsz == 0) continue;
    uint64_t start = ph[i].p_vaddr & ~(uint64_t)(PAGE - 1);
    uint64_t end = ((uint64_t)ph[i].p_vaddr + ph[i].p_memsz + PAGE - 1) & ~(uint64_t)(PAGE - 1);
    if (start < low) low = start;
    if (end > high) high = end;
  }
  if (high == 0) fail("no loadable segment");
  if (low < PAGE) fail("segment in the first page");
  void *at = mmap((void *)(uintptr_t)low, high - low, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (at != (void *)(uintptr_t)low) fail("cannot map the segments at their addresses");
  for (int i = 0; i < phnum; i++)
    if (ph[i].p_type == PT_LOAD)
      read_at(fd, (void *)(uintptr_t)ph[i].p_vaddr, ph[i].p_filesz, ph[i].p_offset,
              "cannot read a segment");
  for (uint64_t page = low; page < high; page += PAGE) {
    int prot = PROT_NONE;
    for (int i = 0; i < phnum; i++) {
      if (ph[i].p_type != PT_LOAD || ph[i].p_memsz == 0) continue;
      if (page + PAGE > ph[i].p_vaddr && page < (uint64_t)ph[i].p_vaddr + ph[i].p_memsz)
        prot |= prot_of(ph[i].p_flags);
    }
    if (mprotect((void *)(uintptr_t)page, PAGE, prot) != 0) fail("cannot protect a segment");
  }
}

/* The static TLS block of the initial thread; returns the thread pointer. */
static uint64_t make_tls(int fd, const Elf64_Phdr *tls, uint64_t min_align) {
  uint64_t align = tls->p_align ? tls->p_align : 1;
  if (align < min_align) align = min_align;
  if ((align & (align - 1)) != 0 || align > PAGE) fail("bad TLS alignment");
  if (tls->p_memsz > MAX_TLS) fail("TLS segment too large");
  uint64_t block = (tls->p_memsz + align - 1) & ~(align - 1);
  uint64_t size = block + 64; /* the block, then the thread control block */
  char *area = mmap(NULL, size + align, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (area == MAP_FAILED) fail("cannot map the TLS block");
  uint64_t tp = ((uint64_t)(uintptr_t)area + block + align - 1) & ~(align - 1);
  if (tp + 64 > LIMIT) fail("TLS block above 4 GiB");
  char *image = (char *)(uintptr_t)(tp - block);
  read_at(fd, image, tls->p_filesz, tls->p_offset, "cannot read the TLS image");
  uint64_t self = tp;
  memcpy((void *)(uintptr_t)tp, &self, sizeof self);
  return tp;
}

/* The program headers of FILE, widened to the 64-bit form. */
struct program {
  uint64_t entry, limit;
  int phnum;
  Elf64_Phdr ph[MAX_PHNUM];
};

static void read_headers(int fd, uint64_t file_size, struct program *p) {
  unsigned char ident[EI_NIDENT];
  if (file_size < sizeof(Elf32_Ehdr)) fail("no ELF header");
  read_at(fd, ident, sizeof ident, 0, "cannot read the ELF header");
  if (memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
    fail("not a little-endian ELF file");
  uint64_t phoff;
  unsigned type, machine, phentsize;
  if (ident[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr eh;
    read_at(fd, &eh, sizeof eh, 0, "cannot read the ELF header");
    type = eh.e_type, machine = eh.e_machine, phentsize = eh.e_phentsize;
    p->entry = eh.e_entry, phoff = eh.e_phoff, p->phnum = eh.e_phnum;
    p->limit = LIMIT;
    if (phentsize != sizeof(Elf32_Phdr)) fail("bad program header size");
  } else if (ident[EI_CLASS] == ELFCLASS64) {
    Elf64_Ehdr eh;
    if (file_size < sizeof eh) fail("no ELF header");
    read_at(fd, &eh, sizeof eh, 0, "cannot read the ELF header");
    type = eh.e_type, machine = eh.e_machine, phentsize = eh.e_phentsize;
    p->entry = eh.e_entry, phoff = eh.e_phoff, p->phnum = eh.e_phnum;
    p->limit = 1ull << 47;
    if (phentsize != sizeof(Elf64_Phdr)) fail("bad program header size");
  } else {
    fail("not an ELF file of a known class");
  }
  if (machine != EM_X86_64) fail("not an x86-64 or x32 program");
  if (type != ET_EXEC) fail("not a static executable");
  if (p->phnum == 0 || p->phnum > MAX_PHNUM) fail("bad program header count");
  if (phoff > file_size || (uint64_t)p->phnum * phentsize > file_size - phoff)
    fail("program header table outside the file");
  for (int i = 0; i < p->phnum; i++) {
    Elf64_Phdr *ph = &p->ph[i];
    if (ident[EI_CLASS] == ELFCLASS64) {
      read_at(fd, ph, sizeof *ph, phoff + (uint64_t)i * phentsize, "cannot read program headers");
      continue;
    }
    Elf32_Phdr h;
    read_at(fd, &h, sizeof h, phoff + (uint64_t)i * phentsize, "cannot read program headers");
    ph->p_type = h.p_type, ph->p_flags = h.p_flags, ph->p_offset = h.p_offset;
    ph->p_vaddr = h.p_vaddr, ph->p_paddr = h.p_paddr, ph->p_filesz = h.p_filesz;
    ph->p_memsz = h.p_memsz, ph->p_align = h.p_align;
  }
}

static __attribute__((noreturn)) void start(const char *path, uint64_t min_tls_align) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the program");
  off_t file_size = lseek(fd, 0, SEEK_END);
  if (file_size < 0) fail("cannot size the program");
  static struct program prog;
  read_headers(fd, (uint64_t)file_size, &prog);
  const Elf64_Phdr *ph = prog.ph;

  const Elf64_Phdr *tls = NULL;
  for (int i = 0; i < prog.phnum; i++) {
    if (ph[i].p_type == PT_INTERP || ph[i].p_type == PT_DYNAMIC) fail("not a static executable");
    if (ph[i].p_type == PT_LOAD || ph[i].p_type == PT_TLS)
      check_segment(&ph[i], (uint64_t)file_size, prog.limit);
    if (ph[i].p_type == PT_TLS) tls = &ph[i];
  }
  map_loads(fd, ph, prog.phnum);
  uint64_t tp = tls != NULL ? make_tls(fd, tls, min_tls_align) : 0;
  close(fd);

  char *stack = mmap(NULL, STACK_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (stack == MAP_FAILED) fail("cannot map the stack");
  /* argc, the argument list's null, the environment's null, AT_NULL. */
  uint32_t *sp = (uint32_t *)(stack + STACK_SIZE - 64);
  memset(sp, 0, 64);
  fflush(NULL);
  /* From here on nothing of the C library runs: it keeps its own thread
     data at %fs, which the program's thread pointer replaces. */
  if (tp != 0) {
    long r;
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"((long)SYS_arch_prctl), "D"((long)ARCH_SET_FS), "S"(tp)
                     : "rcx", "r11", "memory");
    if (r != 0) {
      static const char kMessage[] = "run-x32: cannot set the thread pointer\n";
      __asm__ volatile("syscall" ::"a"((long)SYS_write), "D"(2L), "S"(kMessage),
                       "d"(sizeof kMessage - 1)
                       : "rcx", "r11", "memory");
      __asm__ volatile("syscall" ::"a"((long)SYS_exit), "D"(127L));
      __builtin_unreachable();
    }
  }
  __asm__ volatile(
      "mov %0, %%rsp\n\t"
      "xor %%edx, %%edx\n\t"
      "xor %%ebp, %%ebp\n\t"
      "jmp *%1"
      :
      : "r"((uint64_t)(uintptr_t)sp), "r"(prog.entry)
      : "memory");
  __builtin_unreachable();
}

int main(int argc, char **argv) {
  uint64_t min_tls_align = 1;
  int first = 1;
  if (argc == 4 && strcmp(argv[1], "-t") == 0) {
    char *end;
    min_tls_align = strtoull(argv[2], &end, 0);
    if (*end != 0 || min_tls_align == 0 || min_tls_align > PAGE) fail("bad -t alignment");
    first = 3;
  }
  if (argc != first + 1) fail("usage: run-x32 [-t ALIGN] FILE");
  fflush(NULL);
  pid_t child = fork();
  if (child < 0) fail("cannot fork");
  if (child == 0) start(argv[first], min_tls_align);
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) fail("cannot wait for the program");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}
