// x86-64 System V context switch for the block executor's fibers.
//
// void tembrisol_fiber_switch_raw(void** save_sp, void* load_sp)
//   Pushes the callee-saved registers onto the running stack, stores the stack
//   pointer through save_sp, loads load_sp and pops the registers saved there.
//   The FPU control word and MXCSR are not switched: fibers of one OS thread
//   share one floating-point environment and no kernel changes it.
//
// tembrisol_fiber_start: first "return address" of a fresh fiber. The fresh
//   frame holds the entry function in r12 and its argument in r13.

    .text
    .globl  tembrisol_fiber_switch_raw
    .hidden tembrisol_fiber_switch_raw
    .type   tembrisol_fiber_switch_raw, @function
    .p2align 4
tembrisol_fiber_switch_raw:
    .cfi_startproc
    pushq   %rbp
    .cfi_adjust_cfa_offset 8
    pushq   %rbx
    .cfi_adjust_cfa_offset 8
    pushq   %r12
    .cfi_adjust_cfa_offset 8
    pushq   %r13
    .cfi_adjust_cfa_offset 8
    pushq   %r14
    .cfi_adjust_cfa_offset 8
    pushq   %r15
    .cfi_adjust_cfa_offset 8
    movq    %rsp, (%rdi)
    movq    %rsi, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    .cfi_adjust_cfa_offset -48
    ret
    .cfi_endproc
    .size   tembrisol_fiber_switch_raw, .-tembrisol_fiber_switch_raw

    .globl  tembrisol_fiber_start
    .hidden tembrisol_fiber_start
    .type   tembrisol_fiber_start, @function
    .p2align 4
tembrisol_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq    %r13, %rdi
    callq   *%r12
    ud2
    .cfi_endproc
    .size   tembrisol_fiber_start, .-tembrisol_fiber_start

    .section .note.GNU-stack,"",@progbits
