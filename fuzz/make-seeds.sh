#!/usr/bin/env bash
# Writes a small seed corpus for the fuzz targets into DIR: clang-made
# objects of a few classes and byte orders, an lld-made shared object with
# symbol versions and an executable, lld-link PE images, import libraries
# of both machines, llvm-ar archives (GNU, BSD, long
# names, 64-bit map), S-records, Tektronix hex, Intel hex and raw binary,
# a.out objects and an a.out archive, and mangled names for the
# demanglers; and the stored
# seeds of fuzz/seeds/ (small cores with NetBSD of both byte orders,
# OpenBSD, QNX, SPU and win32 notes, and objects with an attributes section
# for x86-64, i386, aarch64 and powerpc64 of both byte orders, a PE image
# whose .pdata claims more than the file holds, COFF objects of both
# machines with their relocations in the image form the PE targets read),
# which reach
# note and attribute readers that clang-made objects do not.  Every step is
# best effort: a seed that cannot be made is left out.
set -u
dir=${1:?usage: make-seeds.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cp "$here"/seeds/* "$dir/" 2>/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1

cat > a.c <<'EOF'
__thread int tv = 3;
int g = 5;
static int s;
extern int ext(int);
int weak_fn(void) __attribute__((weak));
int weak_fn(void) { return 1; }
int f(int x) { static char buf[64]; buf[x & 63] = 1; return x + g + s + tv + ext(x); }
EOF
cat > b.cc <<'EOF'
namespace ns { template <class T> struct W { T v; T get() const { return v; } }; }
inline int twice(int x) { return x * 2; }
extern "C" int ext(int x) { return twice(ns::W<int>{x}.get()); }
EOF
cat > v.map <<'EOF'
V1 { global: f; ext; local: *; };
EOF
cc="clang -fintegrated-as"
for t in x86_64-linux-gnu i386-linux-gnu x86_64-linux-gnux32 powerpc64-linux-gnu mips-linux-gnu; do
  $cc --target=$t -c -O1 a.c -o "a-$t.o" 2>/dev/null && cp "a-$t.o" "$dir/"
done
$cc -c -O1 -g -gz=zlib -fdebug-compilation-dir=. a.c -o a-gz.o 2>/dev/null && cp a-gz.o "$dir/"
# DWARF 4 objects (RELA and REL) and a linked program with inlining, for
# the line lookups.
$cc -c -O2 -gdwarf-4 -ffunction-sections a.c -o a-g4.o 2>/dev/null && cp a-g4.o "$dir/"
$cc --target=i386-linux-gnu -c -O2 -gdwarf-4 a.c -o a-g4-i386.o 2>/dev/null && cp a-g4-i386.o "$dir/"
clang++ -fintegrated-as -fuse-ld=lld -O2 -gdwarf-4 -shared -fPIC b.cc -o b-g4.so 2>/dev/null && cp b-g4.so "$dir/"
clang++ -fintegrated-as -c -O1 b.cc -o b.o 2>/dev/null && cp b.o "$dir/"
# Frames with a personality routine and LSDAs, and frames of functions in
# groups, for the frame editor.
cat > eh.cc <<'EOF'
void t(int);
inline int twice(int x) { return x * 2; }
int g(int x) { try { t(x); } catch (int e) { return twice(e); } catch (...) { return 1; } return 0; }
EOF
clang++ -fintegrated-as -c -O1 eh.cc -o eh.o 2>/dev/null && cp eh.o "$dir/"
clang++ -fintegrated-as -c -O0 -fPIC -ffunction-sections eh.cc -o eh-pic.o 2>/dev/null &&
  cp eh-pic.o "$dir/"
if [ -f a-x86_64-linux-gnu.o ] && [ -f b.o ]; then
  $cc -c -O1 -fPIC a.c -o a-pic.o 2>/dev/null && clang++ -fintegrated-as -c -O1 -fPIC b.cc -o b-pic.o 2>/dev/null &&
    clang -fuse-ld=lld -shared -Wl,--version-script=v.map a-pic.o b-pic.o -o v.so 2>/dev/null &&
    cp v.so "$dir/"
  echo 'int main(void) { return 0; }' > m.c
  clang -fintegrated-as -fuse-ld=lld -O1 m.c -o exe 2>/dev/null && cp exe "$dir/"
  llvm-ar rc gnu.a a-x86_64-linux-gnu.o b.o 2>/dev/null && cp gnu.a "$dir/"
  llvm-ar rc --format=bsd bsd.a a-x86_64-linux-gnu.o b.o 2>/dev/null && cp bsd.a "$dir/"
  cp b.o a_member_name_longer_than_sixteen.o
  llvm-ar rc long.a a_member_name_longer_than_sixteen.o a-x86_64-linux-gnu.o 2>/dev/null && cp long.a "$dir/"
  SYM64_THRESHOLD=0 llvm-ar rc map64.a a-x86_64-linux-gnu.o 2>/dev/null && cp map64.a "$dir/"
  # Thin archives naming "a.o" and "b.o", and one naming a thin archive,
  # for the thin-archive target (which lays those files beside its input).
  cp a-x86_64-linux-gnu.o a.o
  llvm-ar rcT thin.a a.o b.o 2>/dev/null && cp thin.a "$dir/"
  printf 'x' > n.a && llvm-ar rcT thin-nested.a a.o n.a 2>/dev/null && cp thin-nested.a "$dir/"
  llvm-objcopy -O ihex a-x86_64-linux-gnu.o a.ihex 2>/dev/null && cp a.ihex "$dir/"
  llvm-objcopy -O binary -j .text a-x86_64-linux-gnu.o a.bin 2>/dev/null && cp a.bin "$dir/"
  # For the plug-in target: a script line for the tests' plug-in in an
  # object that carries an object-only section.
  printf 'XOLFAKE 0 1 add d:0 w:1 u:2 wu:3 c:4 ;' > script.txt
  llvm-objcopy --add-section .gnu_object_only=a-x86_64-linux-gnu.o --add-section .xolfake=script.txt \
    b.o object-only.o 2>/dev/null && cp object-only.o "$dir/"
fi
# PE images of both machines with their COFF symbols, one with DWARF
# sections under long "/N" names.
cat > w.c <<'EOF'
int counter = 3;
static int twice(int x) { return 2 * x; }
__declspec(dllexport) int exported(int y) { return twice(y) + counter; }
EOF
for m in x86_64 i686; do
  $cc --target=$m-pc-windows-msvc -c -O1 -g -gdwarf-4 w.c -o "w-$m.obj" 2>/dev/null &&
    lld-link /nodefaultlib /noentry /dll /debug:symtab "w-$m.obj" /out:"pe-$m.dll" >/dev/null 2>&1 &&
    cp "pe-$m.dll" "$dir/"
  [ -f "w-$m.obj" ] && lld-link /nodefaultlib /noentry /dll /debug:dwarf "w-$m.obj" \
    /out:"pe-dwarf-$m.dll" >/dev/null 2>&1 && cp "pe-dwarf-$m.dll" "$dir/"
done
# Import libraries of both machines (Import Library Format members: code,
# data, by ordinal without a name, an undecorated i386 name).
printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle\nWriteFile@20\nvalue DATA\nbyord @5 NONAME\n' > k.def
llvm-dlltool -m i386:x86-64 -d k.def -l "$dir/imports-x86_64.lib" 2>/dev/null || true
llvm-dlltool -m i386 -k -d k.def -l "$dir/imports-i386.lib" 2>/dev/null || true
printf 'XOLFAKE 0 1 msg a:0 b:2 c:4 odd:5 ;' > "$dir/fake-script"
# A two-level BSD map ("/" with a 2-byte count and a string size) naming
# one member.
{
  printf '!<arch>\n%-16s%-12s%-6s%-6s%-8s%-10s`\n' / 0 0 0 644 18
  printf '\001\000\004\000\000\000foo\000\000\000\000\000\126\000\000\000'
  printf '%-16s%-12s%-6s%-6s%-8s%-10s`\nabcd' a.o/ 0 0 0 644 4
} > "$dir/map2.a"
printf 'S0060000686472BB\nS1130100000102030405060708090A0B0C0D0E0F73\nS5030001FB\nS9030100FB\n' > "$dir/a.srec"
printf '%%2A69381000000102030405060708090A0B0C0D0E0F\n%%1D3CF4text13100311024main3104\n%%098153100\n' \
  > "$dir/a.tekhex"
# a.out objects (no tool here writes them): an OMAGIC object with a
# relocation and a symbol, and a QMAGIC file with stabs.
printf '\x07\x01\x64\x00\x04\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x90\x90\xc3\x00\x01\x02\x03\x04\x00\x00\x00\x00\x04\x00\x00\x04\x04\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x5f\x66\x00' > "$dir/a-omagic.aout"
printf '\xcc\x00\x64\x00\x30\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x18\x00\x00\x00\x20\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90\x04\x00\x00\x00\x64\x00\x00\x00\x20\x10\x00\x00\x00\x00\x00\x00\x44\x00\x03\x00\x24\x10\x00\x00\x08\x00\x00\x00\x61\x2e\x63\x00' > "$dir/a-qmagic.aout"
# An object for linking (relocations against an undefined, a common,
# a weak data symbol and a warning), and a library-written archive of it
# with its symbol map.
printf '\x07\x01\x64\x00\x10\x00\x00\x00\x08\x00\x00\x00\x04\x00\x00\x00\x60\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\xa1\x00\x00\x00\x00\xc3\x90\x90\xe8\x00\x00\x00\x00\xc3\x90\x90\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x0c\x09\x00\x00\x00\x00\x00\x00\x0d\x00\x00\x00\x00\x04\x00\x00\x04\x04\x00\x00\x00\x02\x00\x00\x0c\x04\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x13\x00\x00\x00\x05\x00\x00\x00\x08\x00\x00\x00\x18\x00\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00\x1c\x00\x00\x00\x06\x00\x00\x00\x14\x00\x00\x00\x1f\x00\x00\x00\x1e\x00\x00\x00\x00\x00\x00\x00\x29\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x31\x00\x00\x00\x66\x6f\x6f\x00\x63\x6f\x75\x6e\x74\x65\x72\x00\x77\x64\x00\x6d\x61\x69\x6e\x00\x63\x6f\x6d\x00\x6c\x64\x00\x77\x61\x72\x6e\x20\x74\x65\x78\x74\x00\x63\x6f\x75\x6e\x74\x65\x72\x00' > "$dir/link.aout"
printf '\x21\x3c\x61\x72\x63\x68\x3e\x0a\x5f\x5f\x2e\x53\x59\x4d\x44\x45\x46\x20\x20\x20\x20\x20\x20\x20\x31\x37\x39\x38\x33\x32\x31\x34\x38\x31\x20\x20\x30\x20\x20\x20\x20\x20\x30\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x35\x36\x20\x20\x20\x20\x20\x20\x20\x20\x60\x0a\x20\x00\x00\x00\x00\x00\x00\x00\x7c\x00\x00\x00\x04\x00\x00\x00\x7c\x00\x00\x00\x07\x00\x00\x00\x7c\x00\x00\x00\x0c\x00\x00\x00\x7c\x00\x00\x00\x10\x00\x00\x00\x66\x6f\x6f\x00\x77\x64\x00\x6d\x61\x69\x6e\x00\x63\x6f\x6d\x00\x6c\x69\x6e\x6b\x2e\x61\x6f\x75\x74\x20\x20\x20\x20\x20\x20\x20\x31\x37\x39\x38\x33\x32\x31\x34\x31\x36\x20\x20\x30\x20\x20\x20\x20\x20\x30\x20\x20\x20\x20\x20\x31\x30\x30\x36\x34\x34\x20\x20\x32\x33\x33\x20\x20\x20\x20\x20\x20\x20\x60\x0a\x07\x01\x64\x00\x10\x00\x00\x00\x08\x00\x00\x00\x04\x00\x00\x00\x60\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\xa1\x00\x00\x00\x00\xc3\x90\x90\xe8\x00\x00\x00\x00\xc3\x90\x90\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x0c\x09\x00\x00\x00\x00\x00\x00\x0d\x00\x00\x00\x00\x04\x00\x00\x04\x04\x00\x00\x00\x02\x00\x00\x0c\x04\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x13\x00\x00\x00\x05\x00\x00\x00\x08\x00\x00\x00\x18\x00\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00\x1c\x00\x00\x00\x06\x00\x00\x00\x14\x00\x00\x00\x1f\x00\x00\x00\x1e\x00\x00\x00\x00\x00\x00\x00\x29\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x31\x00\x00\x00\x66\x6f\x6f\x00\x63\x6f\x75\x6e\x74\x65\x72\x00\x77\x64\x00\x6d\x61\x69\x6e\x00\x63\x6f\x6d\x00\x6c\x64\x00\x77\x61\x72\x6e\x20\x74\x65\x78\x74\x00\x63\x6f\x75\x6e\x74\x65\x72\x00\x0a' > "$dir/link-aout.a"
n=0
for name in _ZN2ns1WIiE3getEv _ZNKSt6vectorIiSaIiEE4sizeEv _ZZ1fiE3buf _ZTVN10__cxxabiv117__class_type_infoE \
  _ZN4java4lang6String6lengthEJiv foo__3BarFiPCc __ct__3Foo _ada_main; do
  printf '\x03%s' "$name" > "$dir/name$n"
  n=$((n + 1))
done
exit 0
