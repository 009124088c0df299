// A simulated adapter installed as adapter 0, the target program's side of
// it, and the debugger output of the checking build captured.
#ifndef MCC_FIXTURE_H
#define MCC_FIXTURE_H

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usb2exi/AdapterSim.h"
#include "usb2exi/TargetPort.h"
#include "usb2exi/Usb2ExiDriver.h"
#include "zv/win32.h"

class AdapterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_ = std::make_unique<usb2exi::sim::ScopedInstall>(0, adapter);
        zv::SetDebugOutputHook(&AdapterFixture::Capture, this);
    }
    void TearDown() override
    {
        zv::SetDebugOutputHook(nullptr, nullptr);
        install_.reset();
    }
    static void Capture(const char* text, void* self)
    {
        auto* f = static_cast<AdapterFixture*>(self);
        std::lock_guard<std::mutex> g(f->debugMutex_);
        f->debug_ += text;
    }
    std::string Debug()
    {
        std::lock_guard<std::mutex> g(debugMutex_);
        return debug_;
    }
    void ClearDebug()
    {
        std::lock_guard<std::mutex> g(debugMutex_);
        debug_.clear();
    }
    // Trace entries of driver calls (target actions and the lines of waits
    // that begin left out).
    std::vector<usb2exi::sim::TraceEntry> HostTrace()
    {
        using usb2exi::sim::TraceEntry;
        std::vector<TraceEntry> out;
        for (auto& t : adapter->Trace())
            if (t.kind != TraceEntry::Target && t.kind != TraceEntry::Wait) out.push_back(t);
        return out;
    }

    // The host's traffic apart from status reads (the event thread reads
    // the status once a tick whenever a session runs).
    std::vector<usb2exi::sim::TraceEntry> TrafficBesidesStatusReads()
    {
        std::vector<usb2exi::sim::TraceEntry> out;
        for (auto& t : HostTrace())
            if (!(t.kind == usb2exi::sim::TraceEntry::Ioctl && t.code == usb2exi::IOCTL_USB2EXI_READ_STATUS))
                out.push_back(t);
        return out;
    }

    // The host has taken note of the target's reboot: it cleared the
    // adapter's reboot bit and emptied the firmware's queue, so what the next
    // program posts from now on reaches it. The note clears the bit first
    // and empties the queue after it, under the adapter object's lock;
    // portvane's MCCRebootCount (given by tests that link portvane) takes
    // that lock, so once it has returned the note is complete.
    bool AwaitRebootNoted(int timeoutMs, uint32_t (*rebootCount)() = nullptr)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (adapter->PeekStatus() & usb2exi::kStatusReboot) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (rebootCount) rebootCount();
        return true;
    }

    std::shared_ptr<usb2exi::sim::AdapterSim> adapter = std::make_shared<usb2exi::sim::AdapterSim>();
    usb2exi::sim::LocalTarget target{adapter};

private:
    std::unique_ptr<usb2exi::sim::ScopedInstall> install_;
    std::mutex debugMutex_;
    std::string debug_;
};

#endif
