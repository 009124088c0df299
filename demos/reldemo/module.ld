/* Partial link of a demo module whose object defines its own _ctors and
 * _dtors tables: folds the compiler's sections into the seven sections a
 * module file loads. */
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
