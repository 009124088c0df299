// The target program's steps around one file-I/O request, for the servers'
// tests that stop a program between two of them (a reboot while the host
// serves its request): the post that FioClient::Call makes before it waits
// for the reply, and the move to the stream side that a READ or WRITE of
// whole windows makes once the host has read its packet.
#ifndef FIO_TARGET_STEPS_H
#define FIO_TARGET_STEPS_H

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "usb2exi/AdapterSim.h"
#include "usb2exi/Peers.h"
#include "usb2exi/TargetPort.h"

namespace fiotest {

// The request packet in the channel's window, then its notification.
inline void PostRequest(usb2exi::sim::TargetPort& target, usb2exi::sim::TargetChannel& channel, uint32_t type,
                        uint32_t seq, const std::vector<uint8_t>& payload)
{
    channel.DropChannelEvents();   // the READ_DONE of an earlier request
    ASSERT_TRUE(target.WriteWindow(channel.channel(), 0, usb2exi::sim::EncodeFioPacket(type, seq, payload)));
    ASSERT_TRUE(target.Notify(channel.channel(), usb2exi::kNotifyFioPacket, true));
}

// Once the host has read the packet (READ_DONE), the program closes its
// normal side, waits until the host has closed it too and opens its stream
// side.
inline void LeaveForStream(usb2exi::sim::TargetPort& target, int channel, int waitMs)
{
    ASSERT_TRUE(target.WaitChannelEvent(channel, usb2exi::sim::kEvReadDone, waitMs));
    ASSERT_EQ(target.Close(channel), 0);
    ASSERT_TRUE(target.WaitState(channel, uint8_t(1u << 1), waitMs));
    ASSERT_EQ(target.Open(channel, 1), 0);
}

} // namespace fiotest

#endif
