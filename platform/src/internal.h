// Shared internals of zvplat: the process's handle table and the object
// table that events and thread latches live in.
#ifndef ZV_INTERNAL_H
#define ZV_INTERNAL_H

#include <cstdint>
#include <memory>

#include "zv/win32.h"

namespace zv::detail {

// One kind of object a handle can name.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Slot and generation in the object table when the object is waitable.
    virtual bool WaitTarget(uint32_t* slot, uint32_t* generation) const {
        (void)slot;
        (void)generation;
        return false;
    }
    // Called once, when the handle is closed.
    virtual void OnClose() {}
};

// Never reuses a value. Returns nullptr (ERROR_NOT_ENOUGH_MEMORY) only when
// the process ran out of memory.
HANDLE AddHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// ---- object table (objects.cpp) -----------------------------------------
// A table slot reference this process holds; the slot is freed when the last
// reference of every process is gone (a dead process's references are
// dropped the next time the table is used).
struct SlotRef {
    uint32_t slot = 0;
    uint32_t generation = 0;
};
// Creates an unnamed event slot with one reference; false (last error set)
// when the table cannot be had or is full.
bool TableCreateEvent(bool manual, bool initial, const char* name, bool openOnly, SlotRef* out,
                      bool* existed);
bool TableAddRef(const SlotRef& ref);
void TableRelease(const SlotRef& ref);
// op: 0 set, 1 reset, 2 pulse. False with ERROR_INVALID_HANDLE for a dead slot.
bool TableSignal(const SlotRef& ref, int op);
// Returns the index of the signalled entry, WAIT_TIMEOUT or WAIT_FAILED.
// pulseFirst (may be nullptr) is pulsed under the same lock, before this
// waiter is registered.
DWORD TableWait(const SlotRef* refs, uint32_t count, DWORD milliseconds, const SlotRef* pulseFirst = nullptr);

// Called after every wait and Sleep of a zv thread: stops here while the
// thread is suspended (threads.cpp).
void SuspendPoint();

}  // namespace zv::detail

#endif
