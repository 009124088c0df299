// Links between the fake kit's own files; not for tests or models.
#ifndef FK_INTERNAL_H
#define FK_INTERNAL_H

#include "fakekit.h"

#include <string>
#include <vector>

// Lines joined with " | ", the transcripts' text form.
const char* fk_join_lines(const std::vector<std::string>& lines, std::string& out);

extern "C" {
void fk_trap_install(void);
void fk_trap_reset(void);
void fk_os_reset(void);
// Sets the interrupt flag without logging (escapes restore it).
void fk_irq_force(BOOL enabled);
// An escape leaves any coroutine for the test body's stack.
void fk_thread_escape_to_main(void);
}

#endif
