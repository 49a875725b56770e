  .text
  .globl _start
_start:
  .byte 0x66
  leaq gd@tlsgd(%rip), %rdi
  .word 0x6666
  rex64 call __tls_get_addr@PLT
  .byte 0x66
  leaq xgd@tlsgd(%rip), %rdi
  .word 0x6666
  rex64 call __tls_get_addr@PLT
  leaq ld@tlsld(%rip), %rdi
  call __tls_get_addr@PLT
  movq ie@gottpoff(%rip), %rax
  movq ie@gottpoff(%rip), %r9
  addq ie@gottpoff(%rip), %r13
  addq ie@gottpoff(%rip), %r12
  addq ie@gottpoff(%rip), %rsp
  addq ie@gottpoff(%rip), %rcx
  movq xie@gottpoff(%rip), %rax
  leaq ds@tlsdesc(%rip), %rax
  call *ds@tlscall(%rax)
  leaq xds@tlsdesc(%rip), %rax
  call *xds@tlscall(%rax)
  movl $60, %eax
  syscall
  .section .tbss,"awT",@nobits
  .p2align 4
gd: .zero 8
ld: .zero 8
ie: .zero 8
ds: .zero 8
