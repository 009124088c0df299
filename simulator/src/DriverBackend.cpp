// The in-process backend of the platform layer's adapter driver calls: opens
// of "\\.\USB2EXI<n>" reach the AdapterSim installed for n.
#include <map>
#include <memory>
#include <mutex>

#include "usb2exi/AdapterSim.h"
#include "zv/device.h"

namespace usb2exi::sim {

namespace {

// Guards the registry map and also, in Install, Uninstall and UninstallAll, the switch of the
// platform layer's backend, so that the two change together. Open holds it just for the lookup and
// calls the simulator after letting it go.
std::mutex& RegistryMutex()
{
    static auto* m = new std::mutex;   // never destroyed: opens may come while the process exits
    return *m;
}

std::map<int, std::shared_ptr<AdapterSim>>& Registry()
{
    // Never destroyed either, so an adapter still registered at exit keeps the map's reference.
    static auto* r = new std::map<int, std::shared_ptr<AdapterSim>>;
    return *r;
}

// One open handle on one adapter. The shared pointer keeps the simulator alive for as long as the
// connection exists, even after Uninstall has dropped it from the registry.
class SimConnection final : public zv::DeviceConnection {
public:
    SimConnection(std::shared_ptr<AdapterSim> sim, uint64_t handle) : sim_(std::move(sim)), handle_(handle) {}
    ~SimConnection() override { Close(); }
    bool Control(uint32_t code, const void* in, uint32_t inBytes, void* out, uint32_t outBytes, uint32_t* returned,
                 uint32_t* error) override
    {
        return sim_->HostIoctl(handle_, code, in, inBytes, out, outBytes, returned, error);
    }
    bool Read(void* buffer, uint32_t bytes, uint32_t* got, uint32_t* error) override
    {
        return sim_->HostRead(handle_, buffer, bytes, got, error);
    }
    bool Write(const void* buffer, uint32_t bytes, uint32_t* put, uint32_t* error) override
    {
        return sim_->HostWrite(handle_, buffer, bytes, put, error);
    }
    // The simulator forgets the handle at once: later calls fail with 6 and
    // a stream read waiting on it wakes up.
    void Close() override
    {
        // An explicit Close followed by the destructor's reaches HostClose once; a second thread
        // closing at the same moment waits until the first has finished.
        std::call_once(closed_, [this] { sim_->HostClose(handle_); });
    }

private:
    std::shared_ptr<AdapterSim> sim_;
    uint64_t handle_;
    std::once_flag closed_;
};

class SimBackend final : public zv::DeviceBackend {
public:
    std::unique_ptr<zv::DeviceConnection> Open(int adapter, bool exclusive, uint32_t* error) override
    {
        // Copied under the lock, so an Uninstall between the lookup and HostOpen cannot destroy
        // the adapter in use here.
        std::shared_ptr<AdapterSim> sim;
        {
            std::lock_guard<std::mutex> g(RegistryMutex());
            auto it = Registry().find(adapter);
            if (it != Registry().end()) sim = it->second;
        }
        if (!sim) {
            *error = kErrFileNotFound;
            return nullptr;
        }
        uint64_t handle = 0;
        if (!sim->HostOpen(exclusive, &handle, error)) return nullptr;
        return std::make_unique<SimConnection>(std::move(sim), handle);
    }
};

SimBackend& Backend()
{
    static auto* b = new SimBackend;
    return *b;
}

} // namespace

void Install(int number, std::shared_ptr<AdapterSim> sim)
{
    std::lock_guard<std::mutex> g(RegistryMutex());
    // A number already taken gets the new adapter; connections opened before stay with the old
    // one.
    Registry()[number] = std::move(sim);
    zv::InstallDeviceBackend(&Backend());
}

void Uninstall(int number)
{
    std::lock_guard<std::mutex> g(RegistryMutex());
    Registry().erase(number);
    // The backend stays installed while another number is still registered.
    if (Registry().empty()) zv::InstallDeviceBackend(nullptr);
}

void UninstallAll()
{
    std::lock_guard<std::mutex> g(RegistryMutex());
    Registry().clear();
    zv::InstallDeviceBackend(nullptr);
}

} // namespace usb2exi::sim
