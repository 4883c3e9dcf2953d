// Tests on a real pseudo-terminal: the serial line is its slave side, the controller
// writes into its master. Skipped, with the reason, where no pty can be opened. Base is
// the fixture the test builds on.
#pragma once

#include "test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

template <typename Base = testing::Test> class OnPty : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        std::string why = testsupport::OpenPty(&pty);
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override {
        testsupport::ClosePty(&pty);
        Base::TearDown();
    }
    // Waits until count bytes written to the master are readable on the slave.
    void WaitReadable(int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int waiting = 0;
        while (std::chrono::steady_clock::now() < deadline &&
               ioctl(pty.slave, FIONREAD, &waiting) == 0 && waiting < count)
            usleep(100);
        ASSERT_GE(waiting, count);
    }
    testsupport::Pty pty;
};
