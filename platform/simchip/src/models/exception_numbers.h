// The core's exception numbers: what the NVIC keeps state for, and what both
// cores count, dispatch and halt in.
#pragma once

namespace trekbox::simchip::detail {

constexpr int kExceptionCount = 16 + 43;  // exception numbers 0..58
constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr int kSvc = 11, kDebugMon = 12, kPendSV = 14, kSysTick = 15;

}  // namespace trekbox::simchip::detail
