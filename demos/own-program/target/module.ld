/* Partial link (ld -r -T module.ld) of a relocatable module: folds the
 * compiler's sections into the sections a module file loads (all but
 * .dtors: both tables lie in .ctors, below), each at address 0 (offsets in
 * a module are section-relative), and drops what a module does not carry.
 * A section named nowhere here stays a section of its own, which modweld
 * refuses when the module uses it.
 *
 * COMDAT groups (C++ inline members, templates, inline variables) would
 * otherwise stay sections of their own in a partial link, whatever the
 * patterns below say: FORCE_GROUP_ALLOCATION places their members like
 * any other section, so the module keeps the one copy it links.
 *
 * The module's static constructors and destructors: a module has no
 * start-up code, so its _prolog walks _ctors and its _epilog walks _dtors,
 * each a list of function addresses ended by a 0 entry, walked from the
 * first entry on. Both tables lie in .ctors, _ctors first:
 *   _ctors  the constructor entries: those with an init_priority first,
 *           lowest priority first, then .init_array (where g++ puts a
 *           file's constructors) and .ctors entries, file by file;
 *   _dtors  the destructor entries: .fini_array (where g++ puts a file's
 *           destructors when it is built with -fno-use-cxa-atexit, as the
 *           kit's toolchain file does) and .dtors, in the same orders.
 * Within a file the compiler's one entry constructs the objects in the
 * order they are defined and destroys them in the reverse order. Between
 * files both tables follow the order the files are linked in.
 * The tables exist only when the module has at least one entry: a module
 * without any (a C module such as hello.c) links as if they were not
 * named here. One section holds both so that a module with constructors
 * and no destructors (or the reverse) still gets both tables. An object
 * that defines _ctors or _dtors itself keeps its own. */
FORCE_GROUP_ALLOCATION
SECTIONS {
  .init   0 : { *(.init) }
  .text   0 : { *(.text .text.*) }
  .ctors  0 : ONLY_IF_RW {
    PROVIDE(_ctors = .);
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array .ctors))
    LONG(0)
    PROVIDE(_dtors = .);
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP(*(.fini_array .dtors))
    LONG(0)
  }
  .rodata 0 : { *(.rodata .rodata.*) }
  .data   0 : { *(.data .data.*) }
  .bss    0 : { *(.bss .bss.* COMMON) }
  /* Exception tables serve only .eh_frame, which a module does not load. */
  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.eh_frame) *(.gcc_except_table .gcc_except_table.*) }
}
