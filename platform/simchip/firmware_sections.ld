/* Gathers the firmware's writable data into two sections that power-on can
   find (__start_/__stop_ symbols) and restore, and its code into one that the
   repeat detection reads (the main loop's view). Read-only-after-relocation
   data stays where it is. */
SECTIONS
{
  trekbox_text : { *(.text .text.*) }
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  trekbox_data : { *(.data .data.*) }
  trekbox_bss : { *(.bss .bss.* COMMON) }
}
