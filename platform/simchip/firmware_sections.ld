/* Gathers the firmware's writable data into two sections that power-on can
   find (__start_/__stop_ symbols) and restore, and its code into one that the
   repeat detection reads (the main loop's view). Read-only-after-relocation
   data stays where it is, and so does code in a section of its own (a
   function per section, as for the fuzzer's coverage, whose tables are tied
   to each): the repeat detection then replays nothing. */
SECTIONS
{
  trekbox_text : { *(.text .text.unlikely .text.hot .text.startup .text.exit) }
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  trekbox_data : { *(.data .data.*) }
  trekbox_bss : { *(.bss .bss.* COMMON) }
}
