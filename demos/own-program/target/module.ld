/* Partial link (ld -r -T module.ld) of a relocatable module: folds the
 * compiler's sections into the seven sections a module file loads, each at
 * address 0 (offsets in a module are section-relative), and drops what a
 * module does not carry. A section named nowhere here stays a section of
 * its own, which modweld refuses when the module uses it. */
SECTIONS {
  .init   0 : { *(.init) }
  .text   0 : { *(.text .text.*) }
  .ctors  0 : { KEEP(*(.ctors)) }
  .dtors  0 : { KEEP(*(.dtors)) }
  .rodata 0 : { *(.rodata .rodata.*) }
  .data   0 : { *(.data .data.*) }
  .bss    0 : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.eh_frame) }
}
