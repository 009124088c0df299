/* Partial link of a demo module whose objects hold only their entries in
 * ".ctors" and ".dtors": this step supplies the _ctors and _dtors tables
 * around them, each ended by a 0 entry, so that modweld never binds the
 * names to another module's tables. */
SECTIONS {
  .init   0 : { *(.init) }
  .text   0 : { *(.text .text.*) }
  .ctors  0 : { _ctors = .; KEEP(*(.ctors)) LONG(0) }
  .dtors  0 : { _dtors = .; KEEP(*(.dtors)) LONG(0) }
  .rodata 0 : { *(.rodata .rodata.*) }
  .data   0 : { *(.data .data.*) }
  .bss    0 : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.eh_frame) }
}
