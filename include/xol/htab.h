/* An open-addressing hash table of element pointers with double hashing.

   The caller supplies the hash, the equality test and optionally a function
   that disposes of elements leaving the table.  Table sizes are primes from
   a fixed table; the first probe of a hash h is h mod p and the step is
   1 + h mod (p - 2).  A slot holds HTAB_EMPTY_SLOT, HTAB_DELETED_SLOT or a
   live element, so the element pointers 0 and 1 cannot be stored.  The table
   grows when three quarters of its slots are used or deleted and shrinks
   when it becomes sparse. */
#ifndef XOL_HTAB_H
#define XOL_HTAB_H

#include <xol/common.h>

XOL_BEGIN_DECLS

/* Hash of an element or key. */
typedef uint32_t (*htab_hash)(const void *element);
/* Non-zero when the stored element (first argument) matches the key. */
typedef int (*htab_eq)(const void *stored, const void *key);
/* Disposes of an element that leaves the table. */
typedef void (*htab_del)(void *element);
/* Traversal callback: the slot's address and the caller's data; 0 stops. */
typedef int (*htab_trav)(void **slot, void *info);
/* Allocators of zeroed memory (calloc semantics) and their free functions. */
typedef void *(*htab_alloc)(size_t count, size_t size);
typedef void (*htab_free)(void *pointer);
typedef void *(*htab_alloc_with_arg)(void *data, size_t count, size_t size);
typedef void (*htab_free_with_arg)(void *data, void *pointer);

#define HTAB_EMPTY_SLOT ((void *)0)
#define HTAB_DELETED_SLOT ((void *)1)

struct htab {
  htab_hash hash_fn;
  htab_eq equal_fn;
  htab_del drop_fn;
  void **slots;
  size_t slot_count;    /* always one of the table's primes */
  size_t element_count; /* live elements plus deleted markers */
  size_t deleted_count;
  uint32_t search_count;
  uint32_t collision_count;
  htab_alloc alloc_fn;
  htab_free free_fn;
  void *alloc_data;
  htab_alloc_with_arg alloc_with_data_fn;
  htab_free_with_arg free_with_data_fn;
  uint32_t prime_row;
};
typedef struct htab htab;
typedef struct htab *htab_t;

enum htab_slot_mode { HTAB_NO_ADD = 0, HTAB_ADD = 1 };

/* Creation: SIZE is the least number of slots wanted.  Null when memory
   runs out, except htab_create, which ends the process instead. */
XOL_API htab *htab_create_typed_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                      htab_del drop_fn, htab_alloc record_alloc,
                                      htab_alloc slot_alloc, htab_free free_fn);
XOL_API htab *htab_create_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn,
                                htab_alloc alloc_fn, htab_free free_fn);
XOL_API htab *htab_create(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn);
XOL_API htab *htab_try_create(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn);
XOL_API htab *htab_create_alloc_ex(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                   htab_del drop_fn, void *alloc_data,
                                   htab_alloc_with_arg alloc_with_data_fn,
                                   htab_free_with_arg free_with_data_fn);
XOL_API void htab_set_functions_ex(htab *table, htab_hash hash_fn, htab_eq equal_fn,
                                   htab_del drop_fn, void *alloc_data,
                                   htab_alloc_with_arg alloc_with_data_fn,
                                   htab_free_with_arg free_with_data_fn);

/* Lookup and change. */
XOL_API void *htab_find_with_hash(htab *table, const void *key, uint32_t hash);
XOL_API void *htab_find(htab *table, const void *key);
XOL_API void **htab_find_slot_with_hash(htab *table, const void *element, uint32_t hash,
                                        enum htab_slot_mode mode);
XOL_API void **htab_find_slot(htab *table, const void *element, enum htab_slot_mode mode);
XOL_API void htab_remove_elt_with_hash(htab *table, const void *element, uint32_t hash);
XOL_API void htab_remove_elt(htab *table, const void *element);
XOL_API void htab_clear_slot(htab *table, void **slot);

/* The whole table. */
XOL_API void htab_traverse_noresize(htab *table, htab_trav callback, void *info);
XOL_API void htab_traverse(htab *table, htab_trav callback, void *info);
XOL_API void htab_empty(htab *table);
XOL_API void htab_delete(htab *table);
XOL_API size_t htab_size(htab *table);
XOL_API size_t htab_elements(htab *table);
XOL_API double htab_collisions(htab *table);

/* Hash functions. */
XOL_API uint32_t htab_hash_string(const void *string);
XOL_API uint32_t iterative_hash(const void *block, size_t length, uint32_t initial);

/* Ready-made functions for tables keyed by the pointer value itself. */
XOL_API extern htab_hash htab_hash_pointer;
XOL_API extern htab_eq htab_eq_pointer;

XOL_END_DECLS

#endif
