@ A small program for the emulated core's exception tests. It records what
@ each handler sees (stack pointer, EXC_RETURN, IPSR, the stacked frame) and
@ the order in which handlers run, where interrupts made due in the middle of a
@ block are entered, then makes a bus fault. Interrupts used: 37 (priority
@ 0x80, "low", USART1's), 38 (priority 0x40, "high"), 39 to 42 (priority 0,
@ "probes": they record where they came in; 37 too in the TXEIE step, which
@ runs when the test sets probe_txeie).
  .syntax unified
  .cpu cortex-m3
  .thumb

  .section .isr_vector, "a"
  .word 0x20005000          @ initial stack pointer: top of SRAM
  .word Reset_Handler
  .word Default_Handler     @ NMI
  .word HardFault_Handler
  .rept 12
  .word Default_Handler
  .endr
  .rept 37
  .word Default_Handler
  .endr
  .word low_handler         @ interrupt 37
  .word high_handler        @ interrupt 38
  .word probe_handler       @ interrupt 39
  .word probe_handler       @ interrupt 40
  .word probe_handler       @ interrupt 41
  .word probe_handler       @ interrupt 42

  @ The vectors of the TXEIE step: 37 to 41 all probes.
  .balign 256
probe_vectors:
  .word 0x20005000
  .word Reset_Handler
  .word Default_Handler
  .word HardFault_Handler
  .rept 12 + 37
  .word Default_Handler
  .endr
  .rept 6
  .word probe_handler
  .endr

  .bss
  .align 2
  .global order, order_count, low_seen, high_seen, thread_regs, masked_count
  .global probe_txeie, probe_pc, probe_r3, it_result, it_store_result
order:        .space 4 * 16  @ handler numbers in the order of their entries (+100 at their ends)
order_count:  .space 4
low_seen:     .space 4 * 4   @ sp, lr, ipsr, stacked xpsr of its frame
high_seen:    .space 4 * 11  @ at its first entry: sp, lr, ipsr, then its frame r0 r1 r2 r3 r12 lr pc xpsr
thread_regs:  .space 4 * 8   @ r0 r1 r2 r3 r12 after the interrupt, sp before it, sp after
masked_count: .space 4       @ entries seen while PRIMASK was set
probe_txeie:  .space 4       @ set: the TXEIE step runs, interrupt 37 a probe
probe_pc:     .space 4 * 6   @ for interrupt 37 + n at its first probe entry: the stacked pc
probe_r3:     .space 4 * 6   @ and the stacked r3
it_store_result: .space 4    @ r3 after the IT block with the store
it_result:    .space 4       @ r3 after the IT blocks

  .text
  .thumb_func
  .type Reset_Handler, %function
  .global Reset_Handler
Reset_Handler:
  @ CCR.STKALIGN (0 at reset on the r1p1 core): frames 8-byte aligned.
  ldr r0, =0xE000ED14
  movw r1, #0x200
  str r1, [r0]
  .global stkalign_set
stkalign_set:
  @ Priorities and enables of interrupts 37 and 38.
  ldr r0, =0xE000E400 + 37
  movs r1, #0x80
  strb r1, [r0]
  movs r1, #0x40
  strb r1, [r0, #1]
  ldr r0, =0xE000E104       @ ISER1: bits 5 to 10
  movw r1, #0x7E0
  str r1, [r0]

  @ 1. From thread mode with the stack pointer 4 mod 8: interrupt 37, which
  @ pends 38; 38 pre-empts it. Caller-saved registers survive.
  ldr r7, =thread_regs
  mov r6, sp
  sub sp, #4
  str r6, [r7, #20]
  ldr r0, =0xA0A0A0A0
  ldr r1, =0xA1A1A1A1
  ldr r2, =0xA2A2A2A2
  ldr r3, =0xA3A3A3A3
  ldr r4, =0xACACACAC
  mov r12, r4
  ldr r4, =0xE000EF00       @ STIR
  movs r5, #37
  str r5, [r4]
  b 1f                      @ the interrupt is taken in front of this branch
1:
  str r0, [r7, #0]
  str r1, [r7, #4]
  str r2, [r7, #8]
  str r3, [r7, #12]
  mov r4, r12
  str r4, [r7, #16]
  add sp, #4
  mov r6, sp
  str r6, [r7, #24]

  @ 2. PRIMASK holds interrupt 38 off until cpsie.
  cpsid i
  ldr r4, =0xE000EF00
  movs r5, #38
  str r5, [r4]
  b 2f
2:
  nop
  ldr r0, =order_count
  ldr r1, [r0]
  ldr r2, =masked_count
  str r1, [r2]
  cpsie i
  b 3f
3:
  nop

  @ 3. Interrupts made due in the middle of a block, each taken right after
  @ the instruction that made it due (r3 shows what had run).
  ldr r4, =0xE000E204       @ ISPR1: pend 40
  movs r5, #1
  lsls r5, #8
  movs r3, #0x30
  str r5, [r4]
  .global ispr_next
ispr_next:
  adds r3, #1
  adds r3, #1
  b 7f
7:
  cpsid i                   @ 41 pended while masked, taken after cpsie
  movs r5, #1
  lsls r5, #9
  str r5, [r4]
  movs r3, #0x40
  cpsie i
  .global cpsie_next
cpsie_next:
  adds r3, #1
  adds r3, #1
  b 8f
8:
  movs r3, #0x90            @ a store under IT pends 42
  ldr r4, =0xE000E204       @ ISPR1
  movs r5, #1
  lsls r5, #10
  cmp r3, r3                @ Z set
  .global it_store
it_store:
  itete eq
  addeq r3, #1
  strne r3, [r4]
  streq r5, [r4]            @ taken right after, in the IT block
  addne r3, #0x10           @ skipped after the return too
  ldr r0, =it_store_result
  str r3, [r0]
  cpsid i                   @ 41 and 42, one priority, pended together:
  ldr r4, =0xE000E204       @ 42 is entered from 41's return (a tail chain)
  movs r5, #3
  lsls r5, #9
  str r5, [r4]
  cpsie i
  .global chain_next
chain_next:
  nop
  ldr r0, =probe_txeie      @ set by the test: USART1's interrupt as a probe
  ldr r0, [r0]
  cbz r0, 9f
  ldr r6, =0xE000ED08       @ VTOR: the probe vectors
  ldr r7, =probe_vectors
  str r7, [r6]
  ldr r4, =0x40021018       @ RCC APB2ENR: USART1's clock
  ldr r5, [r4]
  orr r5, r5, #0x4000
  str r5, [r4]
  ldr r4, =0x4001380C       @ USART1 CR1: UE, TE, then TXEIE with TXE set
  movw r5, #0x2008
  str r5, [r4]
  movs r3, #0x50
  movw r6, #0x2088
  str r6, [r4]
  .global txeie_next
txeie_next:
  adds r3, #1
  adds r3, #1
  b 9f
9:
  @ A long straight line (one block) for device events at every boundary.
  movs r3, #0x60
  nop
  .global stretch
stretch:
  .rept 64
  adds r3, #1
  .endr
  .global stretch_end
stretch_end:
  b 10f
10:
  @ The same with IT blocks: an entry inside one keeps its state, the
  @ instructions after the return still skipped or executed by it.
  movs r3, #0x70
  cmp r3, r3                @ Z set: the eq instructions execute, ne ones not
  .global it_stretch
it_stretch:
  .rept 8
  itete eq
  addeq r3, #1
  addne r3, #0x10
  addeq r3, #1
  addne r3, #0x10
  .endr
  .global it_stretch_end
it_stretch_end:
  ldr r0, =it_result
  str r3, [r0]
  b 13f
13:
  nop

  @ Loads, stores and a table branch of the 32-bit encodings, for their cycles.
  ldr r1, =it_result
  .global timed_accesses
timed_accesses:
  ldrex r0, [r1]
  strex r2, r0, [r1]
  ldrd r2, r3, [r1]
  strd r2, r3, [r1]
  movs r0, #1
  tbb [pc, r0]
14:
  .byte (15f - 14b) / 2, (tbb_target - 14b) / 2
15:
  nop
  .global tbb_target
tbb_target:
  nop

  @ 4. A read where the chip has nothing: a bus fault, escalated to HardFault.
  ldr r0, =0x50000000
  ldr r1, [r0]
  b .

  .size Reset_Handler, . - Reset_Handler

  .thumb_func
  .type low_handler, %function
low_handler:
  mov r0, sp
  mov r1, lr
  mrs r2, ipsr
  ldr r3, =low_seen
  str r0, [r3, #0]
  str r1, [r3, #4]
  str r2, [r3, #8]
  ldr r2, [r0, #28]
  str r2, [r3, #12]
  push {r4, lr}
  movs r0, #37
  bl record
  ldr r4, =0xE000EF00       @ pend 38, which pre-empts this handler
  movs r0, #38
  str r0, [r4]
  b 4f
4:
  movs r0, #137
  bl record
  pop {r4, pc}              @ EXC_RETURN into pc

  .size low_handler, . - low_handler

  .thumb_func
  .type high_handler, %function
high_handler:
  mov r0, sp
  mov r1, lr
  mrs r2, ipsr
  ldr r3, =high_seen
  ldr r12, [r3, #0]         @ the first entry only (the nested one)
  cmp r12, #0
  bne 6f
  str r0, [r3, #0]
  str r1, [r3, #4]
  str r2, [r3, #8]
  adds r3, #12
  movs r2, #0
5:
  ldr r1, [r0, r2]          @ the frame, word by word
  str r1, [r3, r2]
  adds r2, #4
  cmp r2, #32
  bne 5b
6:
  push {r4, lr}
  movs r0, #38
  bl record
  movs r0, #138
  bl record
  pop {r4, pc}

  .size high_handler, . - high_handler

  .thumb_func
  .type probe_handler, %function
probe_handler:              @ probe_pc[n], probe_r3[n] for interrupt 37 + n, first entry
  mrs r0, ipsr
  subs r0, #16 + 37
  bne 11f
  ldr r1, =0x4001380C       @ USART1: TXEIE off, or TXE brings it back
  movw r2, #0x2008
  str r2, [r1]
11:
  lsls r0, #2
  ldr r1, =probe_pc
  ldr r2, [r1, r0]
  cbnz r2, 12f
  ldr r2, [sp, #24]         @ the stacked pc
  str r2, [r1, r0]
  ldr r1, =probe_r3
  ldr r2, [sp, #12]         @ the stacked r3
  str r2, [r1, r0]
12:
  .global probe_return
probe_return:
  bx lr

  .size probe_handler, . - probe_handler

  .thumb_func
  .type record, %function
record:                     @ order[order_count++] = r0
  ldr r1, =order_count
  ldr r2, [r1]
  ldr r3, =order
  str r0, [r3, r2, lsl #2]
  adds r2, #1
  str r2, [r1]
  bx lr

  .size record, . - record

  .thumb_func
  .type HardFault_Handler, %function
  .global HardFault_Handler
HardFault_Handler:
  nop
  b HardFault_Handler

  .size HardFault_Handler, . - HardFault_Handler

  .thumb_func
  .type Default_Handler, %function
  .global Default_Handler
Default_Handler:
  nop
  b Default_Handler
  .size Default_Handler, . - Default_Handler
  .ltorg
