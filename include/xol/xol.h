/* The front end of libxol: includes every public header of the object-file
   core. */
#ifndef XOL_XOL_H
#define XOL_XOL_H

#include <xol/common.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/descriptor.h>
#include <xol/bytes.h>
#include <xol/arch.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>
#include <xol/reloc-codes.h>
#include <xol/reloc.h>
#include <xol/link.h>
#include <xol/archive.h>
#include <xol/hex.h>
#include <xol/coff.h>
#include <xol/plugin.h>
#include <xol/debug.h>

#endif
