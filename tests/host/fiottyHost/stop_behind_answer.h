// A server's stop begun while the server's presence answer is held in its
// post (on the event thread, with the server's look at whether it serves
// behind it), for the tests of both servers. The answer and the stop are
// one step: the stop waits for the answer before it closes the channel, and
// no answer is posted once the stop has returned.
//
// The test program's own MCCNotify and MCCClose report to it; Run lets the
// answer go once the stop waits (in a futex: the server's lock) or has gone
// on to close the channel, whichever comes first, so no time is guessed.
#ifndef STOP_BEHIND_ANSWER_H
#define STOP_BEHIND_ANSWER_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "call_hold.h"

namespace fiotest {

class StopBehindAnAnswer {
public:
    // The program's MCCNotify of the server's presence answer: before and
    // after the library's call.
    void AnswerBegins()
    {
        if (stopReturned_) ++answersAfterStop_;
    }
    void AnswerPosted() { answerPosted_ = true; }
    // The program's MCCClose, before the library's call.
    void CloseBegins()
    {
        if (::gettid() == stopThread_ && !answerPosted_) closedBeforeTheAnswer_ = true;
    }

    // Runs `stop` on a thread of its own while `answer` holds the answer;
    // lets the answer go as above and waits for the stop to return.
    void Run(void (*stop)(), CallHold& answer, int waitMs)
    {
        stopThread_ = 0;
        answerPosted_ = false;
        closedBeforeTheAnswer_ = false;
        stopReturned_ = false;
        answersAfterStop_ = 0;
        auto stopped = std::async(std::launch::async, [this, stop] {
            stopThread_ = ::gettid();
            stop();
            stopReturned_ = true;
        });
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
             std::chrono::steady_clock::now() < end && !closedBeforeTheAnswer_ && !stopReturned_;) {
            if (pid_t tid = stopThread_; tid != 0 && ThreadWaitsInAFutex(tid)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        answer.Release();
        stopped.get();
    }

    bool closedBeforeTheAnswer() const { return closedBeforeTheAnswer_; }
    int answersAfterStop() const { return answersAfterStop_; }

private:
    std::atomic<pid_t> stopThread_{0};
    std::atomic<bool> answerPosted_{false};
    std::atomic<bool> closedBeforeTheAnswer_{false};
    std::atomic<bool> stopReturned_{false};
    std::atomic<int> answersAfterStop_{0};
};

} // namespace fiotest

#endif
