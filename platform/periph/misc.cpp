// Interrupt controller operations (NVIC) and the priority grouping.
//
// Priority rule: the chip implements the upper 4 bits of a priority byte. With
// PRIGROUP = p the pre-emption field is bits 7..p+1 and the subpriority bits
// p..0, so for p <= 3 all 4 implemented bits are pre-emption priority (the
// reset grouping, p = 0, is one of these); p = 4..7 leaves 7 - p of them to
// pre-emption and the rest to the subpriority. Each value is masked to its
// field's width. Pre-emption 0 and subpriority 0 store 0 under any grouping.
#include "misc.h"

// Selects the grouping (NVIC_PriorityGroup_0..4: PRIGROUP 7..3) with the key.
extern "C" void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
  SCB->AIRCR = SCB_AIRCR_VECTKEY | (NVIC_PriorityGroup & SCB_AIRCR_PRIGROUP);
}

// Stores the channel's priority under the current grouping and enables it
// (ISER), or disables it (ICER) leaving the priority alone.
extern "C" void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
  const uint32_t irq = NVIC_InitStruct->NVIC_IRQChannel;
  const uint32_t bit = 1UL << (irq & 0x1FU);
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    NVIC->ICER[irq >> 5] = bit;
    return;
  }
  const uint32_t prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> 8;
  const uint32_t preemptBits = prigroup <= 3 ? __NVIC_PRIO_BITS : 7 - prigroup;
  const uint32_t subBits = __NVIC_PRIO_BITS - preemptBits;
  const uint32_t preempt = NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority & ((1U << preemptBits) - 1);
  const uint32_t sub = NVIC_InitStruct->NVIC_IRQChannelSubPriority & ((1U << subBits) - 1);
  NVIC->IP[irq] = static_cast<uint8_t>(((preempt << subBits) | sub) << (8 - __NVIC_PRIO_BITS));
  NVIC->ISER[irq >> 5] = bit;
}
