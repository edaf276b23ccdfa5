/* STM32F103 x8 (medium density): 64 KB flash, 20 KB RAM. The vector table
   opens flash; initialised data are copied from flash behind the code; the
   single stack grows down from the top of RAM. No heap. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);   /* 0x20005000 */
_Min_Heap_Size = 0;
_Min_Stack_Size = 256;                 /* at least this much RAM left for the stack */

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  /* Initialiser tables walked by Reset_Handler before main. */
  .preinit_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH
  .fini_array :
  {
    . = ALIGN(4);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    . = ALIGN(4);  /* the data image behind it is copied a word at a time */
  } > FLASH

  _sidata = LOADADDR(.data);
  .data : ALIGN(4)
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  /* The reserve behind the zero-initialised data: no heap, a minimum stack. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    PROVIDE(end = .);
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } > RAM

  /* Reset_Handler copies the data image and clears the bss a word at a time. */
  ASSERT((_sidata % 4) == 0 && (_sdata % 4) == 0 && (_sbss % 4) == 0,
         "trekbox: data image or zero-initialised data not word-aligned")

  ASSERT(_ebss + _Min_Heap_Size + _Min_Stack_Size <= _estack,
         "trekbox: less than 256 bytes of RAM left for the stack")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
