// The native firmware's own sections, gathered by firmware_sections.ld: its
// code and its writable data. Weak, since a test's firmware may have none.
#pragma once

extern "C" {
extern unsigned char __start_trekbox_text[] __attribute__((weak));
extern unsigned char __stop_trekbox_text[] __attribute__((weak));
extern unsigned char __start_trekbox_data[] __attribute__((weak));
extern unsigned char __stop_trekbox_data[] __attribute__((weak));
extern unsigned char __start_trekbox_bss[] __attribute__((weak));
extern unsigned char __stop_trekbox_bss[] __attribute__((weak));
}
