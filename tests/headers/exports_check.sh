#!/bin/sh
# The shared library exports every function and data object of the support
# utilities under its C name.
#   exports_check.sh LIBXOL_SO
set -eu
lib=$1
syms=$(llvm-nm -D --defined-only "$lib")

functions="
objalloc_create _objalloc_alloc objalloc_free objalloc_free_block
htab_create_typed_alloc htab_create_alloc htab_create htab_try_create
htab_create_alloc_ex htab_set_functions_ex htab_find_with_hash htab_find
htab_find_slot_with_hash htab_find_slot htab_remove_elt_with_hash htab_remove_elt
htab_clear_slot htab_traverse_noresize htab_traverse htab_empty htab_delete
htab_size htab_elements htab_collisions htab_hash_string iterative_hash
xmalloc_set_program_name xmalloc xcalloc xrealloc xstrdup xmalloc_failed
xstrerror xexit
concat_length concat_copy concat_copy2 concat reconcat filename_cmp
filename_ncmp filename_eq filename_hash lbasename unix_lbasename dos_lbasename
lrealpath getpwd make_relative_prefix make_relative_prefix_ignore_links
hex_init choose_tmpdir make_temp_file unlink_if_ordinary
"
data="
sundry_concat_ptr _xexit_cleanup htab_hash_pointer htab_eq_pointer
_sch_istable _sch_toupper _sch_tolower _hex_value
"

missing=0
count=0
for f in $functions; do
  count=$((count + 1))
  echo "$syms" | grep -Eq " T $f\$" || { echo "missing function: $f"; missing=1; }
done
for d in $data; do
  echo "$syms" | grep -Eq " [BDR] $d\$" || { echo "missing data: $d"; missing=1; }
done
# Internal helpers of the support code stay local.
for f in path_split_components make_relative_prefix_common; do
  if echo "$syms" | grep -Eq " $f\$"; then echo "exported internal helper: $f"; missing=1; fi
done
if echo "$syms" | grep -q "xol_support"; then echo "exported xol_support helpers"; missing=1; fi
[ "$missing" -eq 0 ] || exit 1
echo "all $count support functions and the support data are exported"
