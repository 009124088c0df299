// OSMessage on the fake kit: ring order, jam to the front, non-blocking
// refusals, and blocked senders and receivers as coroutine threads.
#include <fk_gtest.h>
#include <marvesk/os/OSMessage.h>

#include <cstring>
#include <vector>

namespace {

using Message = OSMessage;

// Messages are plain pointer-sized values to these tests and are compared but not dereferenced, so
// small integers work as payloads. Going through uintptr_t gives the integer the width of a
// pointer before the cast.
Message msg(u32 v) { return reinterpret_cast<Message>(static_cast<uintptr_t>(v)); }

class MessageQueue : public fk::FkTest {
protected:
    OSMessageQueue mq;
    // The tests pass counts of 1 to 3, so slots[3] always lies outside the ring.
    Message slots[4];

    void SetUp() override
    {
        fk::FkTest::SetUp();
        // Non-zero garbage makes the field checks meaningful: a field that OSInitMessageQueue
        // failed to write would show 0xA5 bytes instead of passing as zero by luck.
        std::memset(&mq, 0xA5, sizeof mq);
        for (auto& s : slots)
            s = msg(0xEEEEEEEE);
    }

    // Receives everything without blocking.
    std::vector<Message> drain()
    {
        std::vector<Message> out;
        Message m;
        // A return of 0 ends the loop, and m is read only after a successful receive, so it needs
        // no initial value. Draining consumes the messages, so checks on mq.used have to come
        // before it.
        while (OSReceiveMessage(&mq, &m, OS_MESSAGE_NOBLOCK))
            out.push_back(m);
        return out;
    }
};

TEST_F(MessageQueue, InitEmptiesTheQueue)
{
    OSInitMessageQueue(&mq, slots, 3);
    EXPECT_EQ(mq.sendQueue.head, nullptr);
    EXPECT_EQ(mq.sendQueue.tail, nullptr);
    EXPECT_EQ(mq.receiveQueue.head, nullptr);
    EXPECT_EQ(mq.receiveQueue.tail, nullptr);
    EXPECT_EQ(mq.messages, slots);
    EXPECT_EQ(mq.count, 3);
    EXPECT_EQ(mq.first, 0);
    EXPECT_EQ(mq.used, 0);
    EXPECT_EQ(slots[0], msg(0xEEEEEEEE));  // the slots are the caller's
}

TEST_F(MessageQueue, FullQueueRefusesAndMessagesComeOutInOrder)
{
    OSInitMessageQueue(&mq, slots, 2);
    EXPECT_EQ(OSSendMessage(&mq, msg(0xA), OS_MESSAGE_NOBLOCK), 1);
    EXPECT_EQ(OSSendMessage(&mq, msg(0xB), OS_MESSAGE_NOBLOCK), 1);
    // Two sends have filled the count of 2. Both the send and the jam must return 0, and the drain
    // below shows that neither 0xC nor 0xD overwrote a stored message.
    EXPECT_EQ(OSSendMessage(&mq, msg(0xC), OS_MESSAGE_NOBLOCK), 0);
    EXPECT_EQ(OSJamMessage(&mq, msg(0xD), OS_MESSAGE_NOBLOCK), 0);
    EXPECT_EQ(mq.used, 2);
    EXPECT_EQ(drain(), (std::vector<Message>{msg(0xA), msg(0xB)}));
}

TEST_F(MessageQueue, EmptyQueueRefusesAndLeavesTheOutParameter)
{
    OSInitMessageQueue(&mq, slots, 2);
    Message out = msg(0x1234);
    EXPECT_EQ(OSReceiveMessage(&mq, &out, OS_MESSAGE_NOBLOCK), 0);
    EXPECT_EQ(out, msg(0x1234));
}

TEST_F(MessageQueue, JamPutsTheMessageInFront)
{
    OSInitMessageQueue(&mq, slots, 3);
    OSSendMessage(&mq, msg(0xA), OS_MESSAGE_NOBLOCK);
    // The jam steps first back by one modulo the count, (0 + 3 - 1) % 3 = 2, and leaves 0xA where
    // it was. Draining then reads slot 2, wraps, and reads slot 0.
    EXPECT_EQ(OSJamMessage(&mq, msg(0xC), OS_MESSAGE_NOBLOCK), 1);
    // From first = 0 the front is the last slot.
    EXPECT_EQ(mq.first, 2);
    EXPECT_EQ(slots[2], msg(0xC));
    EXPECT_EQ(slots[0], msg(0xA));
    EXPECT_EQ(drain(), (std::vector<Message>{msg(0xC), msg(0xA)}));
}

TEST_F(MessageQueue, RingWrapsAroundTheSlots)
{
    OSInitMessageQueue(&mq, slots, 3);
    // Table of steps: 's' send, 'j' jam, 'r' receive (expected value).
    struct Step {
        char op;
        u32 value;
        s32 first, used;  // after the step
    } steps[] = {
        {'s', 1, 0, 1}, {'s', 2, 0, 2}, {'r', 1, 1, 1}, {'s', 3, 1, 2}, {'s', 4, 1, 3},  // 4 lands in slot 0
        {'r', 2, 2, 2}, {'r', 3, 0, 1}, {'j', 5, 2, 2}, {'j', 6, 1, 3}, {'r', 6, 2, 2},
        {'r', 5, 0, 1}, {'r', 4, 1, 0},
    };
    // After the fifth step the slots hold 4, 2, 3 with first = 1. Receiving 2 and 3 wraps first to
    // 0. The jams then step back to slots 2 and 1, so the later jam comes out earlier: 6, 5 and at
    // last 4.
    for (const Step& s : steps) {
        Message m = nullptr;
        int r = s.op == 's'   ? OSSendMessage(&mq, msg(s.value), OS_MESSAGE_NOBLOCK)
                : s.op == 'j' ? OSJamMessage(&mq, msg(s.value), OS_MESSAGE_NOBLOCK)
                              : OSReceiveMessage(&mq, &m, OS_MESSAGE_NOBLOCK);
        EXPECT_EQ(r, 1) << s.op << s.value;
        if (s.op == 'r')
            EXPECT_EQ(m, msg(s.value));
        EXPECT_EQ(mq.first, s.first) << s.op << s.value;
        EXPECT_EQ(mq.used, s.used) << s.op << s.value;
    }
    // A receive only moves the indices and does not wipe the slot, and the two jams went to slots
    // 2 and 1, so the wrapped 4 is still there.
    EXPECT_EQ(slots[0], msg(4));
}

TEST_F(MessageQueue, NullOutParameterDropsTheMessage)
{
    OSInitMessageQueue(&mq, slots, 2);
    OSSendMessage(&mq, msg(0xA), OS_MESSAGE_NOBLOCK);
    OSSendMessage(&mq, msg(0xB), OS_MESSAGE_NOBLOCK);
    // The receive still counts as a success and uses up 0xA, which is why only 0xB is left to
    // drain.
    EXPECT_EQ(OSReceiveMessage(&mq, nullptr, OS_MESSAGE_NOBLOCK), 1);
    EXPECT_EQ(drain(), std::vector<Message>{msg(0xB)});
}

TEST_F(MessageQueue, OnlyBitZeroBlocksAndInterruptStateIsKept)
{
    OSInitMessageQueue(&mq, slots, 1);
    OSSendMessage(&mq, msg(0xA), OS_MESSAGE_NOBLOCK);
    // Bit 1 alone is not the blocking flag: a full queue refuses at once.
    EXPECT_EQ(OSSendMessage(&mq, msg(0xB), 2), 0);
    // 0xFFFFFFFE sets every bit except bit 0, so no other bit may be taken for the blocking flag.
    // A wrong test here would put the test body to sleep on a full queue.
    EXPECT_EQ(OSJamMessage(&mq, msg(0xB), static_cast<s32>(0xFFFFFFFE)), 0);
    BOOL level = OSDisableInterrupts();
    // One receive succeeds and the next finds the queue empty, so both return paths run with
    // interrupts already disabled. Each must restore the earlier state instead of simply enabling.
    EXPECT_EQ(OSReceiveMessage(&mq, nullptr, 2), 1);
    EXPECT_EQ(OSReceiveMessage(&mq, nullptr, 2), 0);
    EXPECT_FALSE(fk_irq_enabled());  // a caller's disabled state is left as it was
    OSRestoreInterrupts(level);
    EXPECT_TRUE(fk_irq_enabled());
}

// ---- Blocking, with coroutine threads ---------------------------------------------

struct Call {
    // The record is shared between the test body and a thread or event handler, so it has to
    // outlive that call. The tests keep it as a local and run the threads before leaving.
    OSMessageQueue* mq;
    Message value;  // to send, or received
    // The queue calls return 0 or 1, so -1 means that the call has not returned yet.
    int result = -1;
    bool jam = false;
};

void blockingSender(void* arg)
{
    Call* c = static_cast<Call*>(arg);
    // The result is stored only once the queue call returns. While the thread sleeps inside it,
    // the test still sees -1.
    c->result = c->jam ? OSJamMessage(c->mq, c->value, OS_MESSAGE_BLOCK)
                       : OSSendMessage(c->mq, c->value, OS_MESSAGE_BLOCK);
}

void blockingReceiver(void* arg)
{
    Call* c = static_cast<Call*>(arg);
    c->result = OSReceiveMessage(c->mq, &c->value, OS_MESSAGE_BLOCK);
}

void nonBlockingSendFromInterrupt(void* arg)
{
    Call* c = static_cast<Call*>(arg);
    // A handler has no thread of its own to put to sleep, so it must use the non-blocking form and
    // accept a refusal.
    c->result = OSSendMessage(c->mq, c->value, OS_MESSAGE_NOBLOCK);
}

TEST_F(MessageQueue, BlockedSenderResumesWhenAReceiverTakesAMessage)
{
    OSInitMessageQueue(&mq, slots, 1);
    OSSendMessage(&mq, msg(0xA), OS_MESSAGE_NOBLOCK);
    Call c{&mq, msg(0xB)};
    OSThread* t = fk_thread_spawn(blockingSender, &c);
    fk_run_threads();
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(mq.sendQueue.head, t);

    Message m = nullptr;
    // Taking 0xA frees the only slot and empties the wait queue, but the sender is merely made
    // ready. Its result and 0xB can be checked only after fk_run_threads lets it go on.
    EXPECT_EQ(OSReceiveMessage(&mq, &m, OS_MESSAGE_NOBLOCK), 1);
    EXPECT_EQ(m, msg(0xA));
    EXPECT_EQ(mq.sendQueue.head, nullptr);  // woken
    fk_run_threads();
    EXPECT_TRUE(fk_thread_done(t));
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(drain(), std::vector<Message>{msg(0xB)});
}

TEST_F(MessageQueue, BlockedJamStillGoesToTheFront)
{
    OSInitMessageQueue(&mq, slots, 2);
    OSSendMessage(&mq, msg(0xA), OS_MESSAGE_NOBLOCK);
    OSSendMessage(&mq, msg(0xB), OS_MESSAGE_NOBLOCK);
    Call c{&mq, msg(0xF)};
    c.jam = true;
    fk_thread_spawn(blockingSender, &c);
    fk_run_threads();
    EXPECT_EQ(c.result, -1);
    Message m = nullptr;
    OSReceiveMessage(&mq, &m, OS_MESSAGE_NOBLOCK);
    EXPECT_EQ(m, msg(0xA));
    fk_run_threads();
    EXPECT_EQ(c.result, 1);
    // 0xB was left at the front when the jam resumed. An ordinary send would give 0xB, 0xF; the
    // reverse order shows that the jam kept its meaning across the sleep.
    EXPECT_EQ(drain(), (std::vector<Message>{msg(0xF), msg(0xB)}));
}

TEST_F(MessageQueue, JamWakesABlockedReceiver)
{
    OSInitMessageQueue(&mq, slots, 2);
    Call c{&mq, nullptr};
    OSThread* t = fk_thread_spawn(blockingReceiver, &c);
    fk_run_threads();
    EXPECT_EQ(mq.receiveQueue.head, t);

    EXPECT_EQ(OSJamMessage(&mq, msg(0x99), OS_MESSAGE_NOBLOCK), 1);
    EXPECT_EQ(mq.receiveQueue.head, nullptr);  // woken
    fk_run_threads();
    EXPECT_TRUE(fk_thread_done(t));
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.value, msg(0x99));
    EXPECT_EQ(mq.used, 0);
}

TEST_F(MessageQueue, WokenReceiversCompeteAndTheLoserSleepsAgain)
{
    OSInitMessageQueue(&mq, slots, 2);
    // Separate records show which thread got the message. The first one spawned sleeps first and
    // so stands at the head of the queue.
    Call first{&mq, nullptr}, second{&mq, nullptr};
    OSThread* t1 = fk_thread_spawn(blockingReceiver, &first);
    OSThread* t2 = fk_thread_spawn(blockingReceiver, &second);
    fk_run_threads();
    EXPECT_EQ(mq.receiveQueue.head, t1);
    EXPECT_EQ(mq.receiveQueue.tail, t2);

    OSSendMessage(&mq, msg(0x11), OS_MESSAGE_NOBLOCK);  // wakes both
    fk_run_threads();
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.value, msg(0x11));
    // Being woken does not promise a message: the second receiver must check the queue again
    // inside the same call, so its result is still -1.
    EXPECT_EQ(second.result, -1);
    EXPECT_EQ(mq.receiveQueue.head, t2);  // asleep again, found the queue empty
    EXPECT_EQ(mq.used, 0);

    OSSendMessage(&mq, msg(0x22), OS_MESSAGE_NOBLOCK);
    fk_run_threads();
    EXPECT_TRUE(fk_thread_done(t2));
    EXPECT_EQ(second.value, msg(0x22));
}

TEST_F(MessageQueue, BlockingReceiveWaitsForASenderThread)
{
    OSInitMessageQueue(&mq, slots, 2);
    Call c{&mq, msg(0x77)};
    OSThread* t = fk_thread_spawn(blockingSender, &c);
    // The test body blocks; the sender runs, sends and wakes it.
    Message m = nullptr;
    // No fk_run_threads is needed before this, because the blocking receive itself gives the
    // spawned sender its chance to run.
    EXPECT_EQ(OSReceiveMessage(&mq, &m, OS_MESSAGE_BLOCK), 1);
    EXPECT_EQ(m, msg(0x77));
    EXPECT_TRUE(fk_thread_done(t));
    EXPECT_EQ(mq.used, 0);
}

TEST_F(MessageQueue, InterruptHandlerSendsWithoutBlockingAndWakesAReceiver)
{
    OSInitMessageQueue(&mq, slots, 1);
    Call receiver{&mq, nullptr};
    OSThread* t = fk_thread_spawn(blockingReceiver, &receiver);
    fk_run_threads();
    Call irq1{&mq, msg(0x51)}, irq2{&mq, msg(0x52)};
    fk_post_event(nonBlockingSendFromInterrupt, &irq1);
    fk_post_event(nonBlockingSendFromInterrupt, &irq2);  // the single slot is still taken
    // Both handlers run before the receiver thread does. The first send wakes the receiver but its
    // message stays in the slot until that thread runs, so the second send is refused.
    EXPECT_EQ(fk_run_events(), 2);
    EXPECT_EQ(irq1.result, 1);
    EXPECT_EQ(irq2.result, 0);
    fk_run_threads();
    EXPECT_TRUE(fk_thread_done(t));
    EXPECT_EQ(receiver.value, msg(0x51));
}

} // namespace
