// A test's own simulator daemon folder: a short private folder (socket
// paths are limited to 108 bytes) that ZV_USB2EXI_SIM names for the test,
// removed afterwards, and the daemon started there.
#ifndef DAEMON_FOLDER_H
#define DAEMON_FOLDER_H

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit_test_support.h"
#include "sim_test_util.h"
#include "usb2exi/SimDaemonProcess.h"

namespace simtest {

class DaemonFolderTest : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        kittest::TempDirTest::SetUp();
        usb2exi::sim::UninstallAll();
        char path[] = "/tmp/u2e-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        sockDir = path;
        ::setenv("ZV_USB2EXI_SIM", sockDir.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZV_USB2EXI_SIM");
        std::error_code ec;
        std::filesystem::remove_all(sockDir, ec);
        kittest::TempDirTest::TearDown();
    }
    // The daemon on this test's folder, ready (its ready line read).
    std::unique_ptr<usb2exi::sim::SimDaemonProcess> Start(std::vector<std::string> args)
    {
        auto d = std::make_unique<usb2exi::sim::SimDaemonProcess>(kittest::binPath("usb2exi-simd").string(), sockDir,
                                                                  args);
        EXPECT_TRUE(d->ready());
        return d;
    }
    std::string sockDir;
};

} // namespace simtest

#endif
