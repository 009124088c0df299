/* The console kit's DSP driver: initialisation and the task record. */
#ifndef MARVESK_DSP_DSP_H
#define MARVESK_DSP_DSP_H

#include <marvesk/types.h>
#include <marvesk/os/OS.h>

/* A task record describes two memory images, their start and resume vectors and four callbacks,
   and joins a doubly linked list through next and prev. */
MV_EXTERN_C_BEGIN

typedef void (*DSPCallback)(void* task);

typedef struct STRUCT_DSP_TASK {
    vu32  state;
    vu32  priority;
    vu32  flags;
    u16*  iram_mmem_addr;
    u32   iram_length;
    u32   iram_addr;
    u16*  dram_mmem_addr;
    u32   dram_length;
    u32   dram_addr;
    u16   dsp_init_vector;
    u16   dsp_resume_vector;
    DSPCallback init_cb;
    DSPCallback res_cb;
    DSPCallback done_cb;
    DSPCallback req_cb;
    struct STRUCT_DSP_TASK* next;
    struct STRUCT_DSP_TASK* prev;
    OSTime t_context;
    OSTime t_task;
} STRUCT_DSP_TASK, DSPTaskInfo;
/* The size holds with 4-byte pointers and an 8-byte OSTime: 40 bytes up to the vectors, 16 of
   callbacks, 8 of links, 16 of times. */
MV_STATIC_ASSERT(sizeof(STRUCT_DSP_TASK) == 80);

void DSPInit(void);

MV_EXTERN_C_END

#endif
