/* Message queues: bounded queues of pointer-sized messages in a ring of
 * caller memory.
 *
 * Messages sit in slots first, first + 1, ... (mod count). Every operation
 * runs with interrupts disabled from start to end; a blocking call sleeps
 * on the queue's send or receive thread queue (the sleep gives up the
 * processor and comes back with interrupts still disabled) and tests its
 * condition again after every wake-up, because every sleeper is woken and
 * they compete for the queue again. A non-blocking call never sleeps, so
 * an interrupt handler may make one. */
#include <marvesk/os/OS.h>
#include <marvesk/os/OSMessage.h>

void OSInitMessageQueue(OSMessageQueue* mq, OSMessage* messages, s32 count)
{
    OSInitThreadQueue(&mq->sendQueue);
    OSInitThreadQueue(&mq->receiveQueue);
    mq->messages = messages;
    mq->count = count;
    mq->first = 0;
    mq->used = 0;
}

/* Waits (when blocking) until the queue has room; FALSE when it is full
 * and the caller does not block. Interrupts are disabled. */
static BOOL WaitForRoom(OSMessageQueue* mq, s32 flags)
{
    while (mq->count <= mq->used) {
        if (!(flags & OS_MESSAGE_BLOCK))
            return FALSE;
        OSSleepThread(&mq->sendQueue);
    }
    return TRUE;
}

int OSSendMessage(OSMessageQueue* mq, OSMessage msg, s32 flags)
{
    BOOL enabled = OSDisableInterrupts();

    if (!WaitForRoom(mq, flags)) {
        OSRestoreInterrupts(enabled);
        return FALSE;
    }
    mq->messages[(mq->first + mq->used) % mq->count] = msg;
    mq->used++;
    OSWakeupThread(&mq->receiveQueue);
    OSRestoreInterrupts(enabled);
    return TRUE;
}

int OSReceiveMessage(OSMessageQueue* mq, OSMessage* msg, s32 flags)
{
    BOOL enabled = OSDisableInterrupts();

    while (mq->used == 0) {
        if (!(flags & OS_MESSAGE_BLOCK)) {
            OSRestoreInterrupts(enabled);
            return FALSE;
        }
        OSSleepThread(&mq->receiveQueue);
    }
    if (msg != NULL)
        *msg = mq->messages[mq->first];
    mq->first = (mq->first + 1) % mq->count;
    mq->used--;
    OSWakeupThread(&mq->sendQueue);
    OSRestoreInterrupts(enabled);
    return TRUE;
}

int OSJamMessage(OSMessageQueue* mq, OSMessage msg, s32 flags)
{
    BOOL enabled = OSDisableInterrupts();

    if (!WaitForRoom(mq, flags)) {
        OSRestoreInterrupts(enabled);
        return FALSE;
    }
    mq->first = (mq->first + mq->count - 1) % mq->count;
    mq->messages[mq->first] = msg;
    mq->used++;
    OSWakeupThread(&mq->receiveQueue);
    OSRestoreInterrupts(enabled);
    return TRUE;
}
