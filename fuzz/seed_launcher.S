/* The smallest program that can carry the signature note: _start exits with
   status 0 through the exit system call. Packed into seed bundles only. */
        .text
        .globl _start
        .type _start, @function
_start:
        movl $60, %eax
        xorl %edi, %edi
        syscall
        .size _start, . - _start
        .section .note.GNU-stack, "", @progbits
