/* Message queues (OSMessage): bounded queues of pointer-sized messages in
 * a ring of caller memory. */
#ifndef MARVESK_OS_OSMESSAGE_H
#define MARVESK_OS_OSMESSAGE_H

#include <marvesk/types.h>
#include <marvesk/os/OSThread.h>

MV_EXTERN_C_BEGIN

typedef void* OSMessage;

typedef struct OSMessageQueue {
    OSThreadQueue sendQueue;     /* threads waiting for room */
    OSThreadQueue receiveQueue;  /* threads waiting for a message */
    OSMessage*    messages;
    s32           count;         /* slots */
    s32           first;         /* slot of the oldest message */
    s32           used;          /* messages held */
} OSMessageQueue;
MV_STATIC_ASSERT(sizeof(OSMessageQueue) == 32);

/* Flags: bit 0 blocks until the call can complete. */
#define OS_MESSAGE_NOBLOCK 0
#define OS_MESSAGE_BLOCK   1

void OSInitMessageQueue(OSMessageQueue* mq, OSMessage* messages, s32 count);
int  OSSendMessage(OSMessageQueue* mq, OSMessage msg, s32 flags);
int  OSReceiveMessage(OSMessageQueue* mq, OSMessage* msg, s32 flags);
int  OSJamMessage(OSMessageQueue* mq, OSMessage msg, s32 flags);

MV_EXTERN_C_END

#endif
