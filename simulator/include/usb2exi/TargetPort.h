// The target program's side of the adapter, for tests: what the target's
// MCC library would do. LocalTarget works on an in-process AdapterSim,
// RemoteTarget on the daemon's adapter over its socket; peers (file-I/O and
// TTY clients) are written once against TargetPort.
#ifndef USB2EXI_TARGETPORT_H
#define USB2EXI_TARGETPORT_H

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb2exi/AdapterSim.h"

namespace usb2exi::sim {

class USB2EXI_SIM_API TargetPort {
public:
    virtual ~TargetPort() = default;
    virtual void Init() = 0;
    virtual void Reboot() = 0;
    virtual void Ping() = 0;
    virtual uint8_t Open(int channel, int blocks) = 0;     // firmware status, 0 done
    virtual uint8_t Close(int channel) = 0;
    virtual uint8_t Lock(int channel, bool lock) = 0;
    virtual bool ReadWindow(int channel, uint32_t offset, uint32_t size, std::vector<uint8_t>& out) = 0;
    virtual bool WriteWindow(int channel, uint32_t offset, std::span<const uint8_t> data) = 0;
    virtual bool Notify(int channel, uint32_t code, bool user = true) = 0;
    virtual std::optional<TargetEvent> WaitEvent(const EventFilter& filter, int timeoutMs) = 0;
    virtual std::optional<uint8_t> WaitState(int channel, uint8_t stateMask, int timeoutMs) = 0;
    virtual MccChannelEntry Entry(int channel) = 0;
    virtual uint32_t Status() = 0;
    virtual std::optional<uint32_t> MailboxRead() = 0;
    virtual void MailboxWrite(uint32_t word) = 0;
    virtual void StreamWrite(int channel, std::span<const uint8_t> data) = 0;
    virtual bool StreamRead(int channel, uint32_t size, std::vector<uint8_t>& out, int timeoutMs) = 0;

    // Waits for one channel event with exactly this code on the channel.
    std::optional<TargetEvent> WaitChannelEvent(int channel, uint32_t code, int timeoutMs)
    {
        return WaitEvent({TargetEvent::Channel, channel, 0xFFFFFF, code}, timeoutMs);
    }
};

class USB2EXI_SIM_API LocalTarget final : public TargetPort {
public:
    explicit LocalTarget(std::shared_ptr<AdapterSim> sim) : sim_(std::move(sim)) {}
    void Init() override { sim_->TargetInit(); }
    void Reboot() override { sim_->TargetReboot(); }
    void Ping() override { sim_->TargetPing(); }
    uint8_t Open(int channel, int blocks) override { return sim_->TargetOpen(channel, blocks); }
    uint8_t Close(int channel) override { return sim_->TargetClose(channel); }
    uint8_t Lock(int channel, bool lock) override { return sim_->TargetLock(channel, lock); }
    bool ReadWindow(int channel, uint32_t offset, uint32_t size, std::vector<uint8_t>& out) override
    {
        return sim_->TargetReadWindow(channel, offset, size, out);
    }
    bool WriteWindow(int channel, uint32_t offset, std::span<const uint8_t> data) override
    {
        return sim_->TargetWriteWindow(channel, offset, data);
    }
    bool Notify(int channel, uint32_t code, bool user = true) override { return sim_->TargetNotify(channel, code, user); }
    std::optional<TargetEvent> WaitEvent(const EventFilter& filter, int timeoutMs) override
    {
        return sim_->TargetWaitEvent(filter, timeoutMs);
    }
    std::optional<uint8_t> WaitState(int channel, uint8_t stateMask, int timeoutMs) override
    {
        return sim_->TargetWaitState(channel, stateMask, timeoutMs);
    }
    MccChannelEntry Entry(int channel) override { return sim_->Entry(channel); }
    uint32_t Status() override { return sim_->PeekStatus(); }
    std::optional<uint32_t> MailboxRead() override { return sim_->TargetMailboxRead(); }
    void MailboxWrite(uint32_t word) override { sim_->TargetMailboxWrite(word); }
    void StreamWrite(int channel, std::span<const uint8_t> data) override { sim_->TargetStreamWrite(channel, data); }
    bool StreamRead(int channel, uint32_t size, std::vector<uint8_t>& out, int timeoutMs) override
    {
        return sim_->TargetStreamRead(channel, size, out, timeoutMs);
    }

private:
    std::shared_ptr<AdapterSim> sim_;
};

// The target of adapter `adapter` in the daemon whose folder is `dir`.
// Calls are serialised on the one connection; a lost connection makes every
// call fail (status 0xFF, false, nothing).
class USB2EXI_SIM_API RemoteTarget final : public TargetPort {
public:
    // As the host side does, the target side talks only to a daemon of this
    // user: `dir` must be this user's own folder (not a link) with mode 0700,
    // and the process serving its socket must run as this user (SO_PEERCRED).
    // nullptr otherwise, or when no daemon answers; `error` (when given)
    // then says why ("refused: ..." for a folder or socket not this user's),
    // in words that follow the folder's name.
    static std::unique_ptr<RemoteTarget> Connect(const std::string& dir, int adapter, std::string* error = nullptr);
    ~RemoteTarget() override;
    void Init() override;
    void Reboot() override;
    void Ping() override;
    uint8_t Open(int channel, int blocks) override;
    uint8_t Close(int channel) override;
    uint8_t Lock(int channel, bool lock) override;
    bool ReadWindow(int channel, uint32_t offset, uint32_t size, std::vector<uint8_t>& out) override;
    bool WriteWindow(int channel, uint32_t offset, std::span<const uint8_t> data) override;
    bool Notify(int channel, uint32_t code, bool user = true) override;
    std::optional<TargetEvent> WaitEvent(const EventFilter& filter, int timeoutMs) override;
    std::optional<uint8_t> WaitState(int channel, uint8_t stateMask, int timeoutMs) override;
    MccChannelEntry Entry(int channel) override;
    uint32_t Status() override;
    std::optional<uint32_t> MailboxRead() override;
    void MailboxWrite(uint32_t word) override;
    void StreamWrite(int channel, std::span<const uint8_t> data) override;
    bool StreamRead(int channel, uint32_t size, std::vector<uint8_t>& out, int timeoutMs) override;

private:
    explicit RemoteTarget(int fd) : fd_(fd) {}
    bool Call(const std::vector<uint8_t>& request, int32_t* value, std::vector<uint8_t>* data);
    int fd_;
    std::mutex io_;
};

} // namespace usb2exi::sim

#endif
