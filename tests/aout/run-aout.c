/* run-aout FILE [ARG...]: runs a linked i386 QMAGIC a.out program in this
   process, as a kernel's a.out loader would.  The kernels here have no
   a.out support, so the tests load their linked programs with this.

   A QMAGIC file keeps its 32-byte exec header inside the first text page:
   the file's first TEXT bytes (header included) are the text segment at
   0x1000, so that the text proper starts at 0x1020; DATA bytes follow in
   the file and load at the next page boundary after the text, and BSS
   zero-filled bytes follow the data.  The program is entered at the
   header's entry address with the stack a program is started with
   (argc, the argument pointers, a null, the environment pointers, a null,
   and an empty auxiliary vector) and ends with its own exit call.

   Freestanding: built with clang --target=i386-linux-gnu -ffreestanding
   -fno-pic -fno-stack-protector -nostdlib -static, talking to the kernel
   through int $0x80. */

#define SYS_exit 1
#define SYS_read 3
#define SYS_write 4
#define SYS_open 5
#define SYS_close 6
#define SYS_lseek 19
#define SYS_old_mmap 90
#define SYS_mprotect 125

#define PROT_READ 1
#define PROT_WRITE 2
#define PROT_EXEC 4
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define MAP_FIXED_NOREPLACE 0x100000

#define QMAGIC 0314
#define PAGE 4096u
#define TEXT_START 0x1000u
#define MAX_SEGMENT (256u << 20)
#define STACK_SIZE (1u << 20)

typedef unsigned int u32;

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}

static long sys1(long n, long a) { return sys3(n, a, 0, 0); }

static __attribute__((noreturn)) void sys_exit(int status) {
  for (;;) sys1(SYS_exit, status);
}

static u32 length(const char *s) {
  u32 n = 0;
  while (s[n] != 0) n++;
  return n;
}

static __attribute__((noreturn)) void fail(const char *what, const char *file) {
  sys3(SYS_write, 2, (long)"run-aout: ", 10);
  if (file != 0) {
    sys3(SYS_write, 2, (long)file, length(file));
    sys3(SYS_write, 2, (long)": ", 2);
  }
  sys3(SYS_write, 2, (long)what, length(what));
  sys3(SYS_write, 2, (long)"\n", 1);
  sys_exit(127);
}

/* The old mmap call takes its six arguments as a block. */
static long map(u32 addr, u32 size, u32 prot, u32 flags) {
  u32 block[6] = {addr, size, prot, flags, (u32)-1, 0};
  return sys1(SYS_old_mmap, (long)block);
}

static int mapped_at(long r, u32 addr) { return (u32)r == addr; }

static u32 page_up(u32 v) { return (v + PAGE - 1) & ~(PAGE - 1); }

/* Reads SIZE bytes at file offset OFFSET to ADDR. */
static void read_at(int fd, u32 offset, u32 addr, u32 size, const char *file) {
  if (sys3(SYS_lseek, fd, (long)offset, 0) != (long)offset) fail("cannot seek", file);
  while (size != 0) {
    long n = sys3(SYS_read, fd, (long)addr, (long)size);
    if (n <= 0) fail("file truncated", file);
    addr += (u32)n;
    size -= (u32)n;
  }
}

static u32 word(const unsigned char *p) {
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

__attribute__((used, noreturn)) void load(long *initial) {
  int argc = (int)initial[0];
  char **argv = (char **)(initial + 1);
  char **envp = argv + argc + 1;
  if (argc < 2) fail("usage: run-aout FILE [ARG...]", 0);
  const char *file = argv[1];
  long fd = sys3(SYS_open, (long)file, 0, 0);
  if (fd < 0) fail("cannot open", file);

  unsigned char header[32];
  u32 got = 0;
  while (got < sizeof header) {
    long n = sys3(SYS_read, fd, (long)(header + got), (long)(sizeof header - got));
    if (n <= 0) fail("no exec header", file);
    got += (u32)n;
  }
  u32 info = word(header), text = word(header + 4), data = word(header + 8);
  u32 bss = word(header + 12), entry = word(header + 20);
  if ((info & 0xffff) != QMAGIC) fail("not a QMAGIC program", file);
  if (text < 32 || text > MAX_SEGMENT || data > MAX_SEGMENT || bss > MAX_SEGMENT)
    fail("segment sizes out of range", file);
  if (entry < TEXT_START + 32 || entry >= TEXT_START + text) fail("entry outside the text", file);

  /* Text: the header page at 0x1000 and the rest of the text. */
  u32 text_size = page_up(text);
  if (!mapped_at(map(TEXT_START, text_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE),
                 TEXT_START))
    fail("cannot map the text", file);
  read_at((int)fd, 0, TEXT_START, text, file);
  if (sys3(SYS_mprotect, TEXT_START, text_size, PROT_READ | PROT_EXEC) != 0)
    fail("cannot protect the text", file);

  /* Data and bss, from the page after the text. */
  u32 data_start = TEXT_START + text_size;
  u32 data_size = page_up(data + bss);
  if (data_size != 0) {
    if (!mapped_at(map(data_start, data_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE),
                   data_start))
      fail("cannot map the data", file);
    read_at((int)fd, text, data_start, data, file);
  }
  sys1(SYS_close, fd);

  /* The program's stack: argc, argv (the program's name first), envp and
     an auxiliary vector holding only its end. */
  long stack = map(0, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  if (stack < 0 && stack > -4096) fail("cannot map the stack", file);
  int envc = 0;
  while (envp[envc] != 0) envc++;
  u32 words = 1 + (u32)(argc - 1) + 1 + (u32)envc + 1 + 2;
  u32 top = ((u32)stack + STACK_SIZE - 64) & ~15u;
  u32 *sp = (u32 *)((top - words * 4) & ~15u);
  u32 *p = sp;
  *p++ = (u32)(argc - 1);
  for (int i = 1; i < argc; i++) *p++ = (u32)argv[i];
  *p++ = 0;
  for (int i = 0; i < envc; i++) *p++ = (u32)envp[i];
  *p++ = 0;
  *p++ = 0; /* AT_NULL */
  *p++ = 0;
  __asm__ volatile("movl %0, %%esp\n\txorl %%edx, %%edx\n\tjmp *%1"
                   :
                   : "c"(sp), "a"(entry)
                   : "memory");
  __builtin_unreachable();
}

__attribute__((naked, noreturn)) void _start(void) {
  __asm__ volatile(
      "movl %esp, %eax\n\t"
      "andl $-16, %esp\n\t"
      "subl $12, %esp\n\t"
      "pushl %eax\n\t"
      "call load\n\t"
      "hlt");
}
