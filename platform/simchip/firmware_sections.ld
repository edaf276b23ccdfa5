/* Gathers the firmware's writable data into two sections that power-on can
   find (__start_/__stop_ symbols) and restore. Read-only-after-relocation data
   stays where it is. */
SECTIONS
{
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  trekbox_data : { *(.data .data.*) }
  trekbox_bss : { *(.bss .bss.* COMMON) }
}
