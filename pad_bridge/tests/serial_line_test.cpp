#include "serial_line.h"

#include "test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal has no character format of its own: its driver keeps CS8 without
// parity, and this kernel refuses CS6 and CS7 on it outright. So the attributes are
// recorded on their way to the terminal, and the terminal gets them with its own fixed
// format; every other flag (and the speeds) is read back from the terminal itself.
termios gApplied;
int gApplyCount = 0;

} // namespace

extern "C" int __real_tcsetattr(int fd, int when, const termios *options);
extern "C" int __wrap_tcsetattr(int fd, int when, const termios *options) {
    gApplied = *options;
    ++gApplyCount;
    termios forPty = *options;
    forPty.c_cflag = (forPty.c_cflag & ~(CSIZE | PARENB)) | CS8;
    return __real_tcsetattr(fd, when, &forPty);
}

namespace {

constexpr tcflag_t kPtyFixed = CSIZE | PARENB;

// A real pseudo-terminal; the serial functions work on its slave side.
class SerialPtyTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!OpenPty(pty))
            GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
    }
    void TearDown() override { ClosePty(pty); }
    termios Attributes() {
        termios options{};
        EXPECT_EQ(tcgetattr(pty.slave, &options), 0);
        return options;
    }
    void Apply(const termios &options) { ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &options), 0); }
    // Waits until count bytes written to the master are readable on the slave.
    void WaitReadable(int count) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int waiting = 0;
        while (Clock::now() < deadline && ioctl(pty.slave, FIONREAD, &waiting) == 0 &&
               waiting < count)
            usleep(1000);
        ASSERT_GE(waiting, count);
    }
    Pty pty;
};

// The flags a set-up must leave set and clear, starting from a port prepared with the
// "before" flags and speed.
struct SetupCase {
    const char *name;
    int speed, flowCtrl, dataBits, stopBits, parity;
    tcflag_t iflagBefore, cflagBefore;
    speed_t speedBefore, speedAfter;
    tcflag_t csize, cflagSet, cflagClear, iflagSet, iflagClear;
};

constexpr tcflag_t kIxAll = IXON | IXOFF | IXANY;

const SetupCase kSetupCases[] = {
    {"bridge line 9600 8N1", 9600, 0, 8, 1, 'N', INPCK | kIxAll, PARENB | CSTOPB | CRTSCTS, B2400,
     B9600, CS8, CLOCAL | CREAD, PARENB | CSTOPB | CRTSCTS, 0, INPCK | kIxAll},
    {"115200", 115200, 0, 8, 1, 'N', 0, 0, B9600, B115200, CS8, 0, 0, 0, 0},
    {"300", 300, 0, 8, 1, 'N', 0, 0, B9600, B300, CS8, 0, 0, 0, 0},
    {"speed not in the table keeps the speeds", 57600, 0, 8, 1, 'N', 0, 0, B2400, B2400, CS8,
     CLOCAL | CREAD, 0, 0, 0},
    {"parity N", 9600, 0, 8, 1, 'N', INPCK, PARENB, B9600, B9600, CS8, 0, PARENB, 0, INPCK},
    {"parity n", 9600, 0, 8, 1, 'n', INPCK, PARENB, B9600, B9600, CS8, 0, PARENB, 0, INPCK},
    {"parity O", 9600, 0, 8, 1, 'O', 0, 0, B9600, B9600, CS8, PARENB | PARODD, 0, INPCK, 0},
    {"parity o", 9600, 0, 8, 1, 'o', 0, 0, B9600, B9600, CS8, PARENB | PARODD, 0, INPCK, 0},
    {"parity E", 9600, 0, 8, 1, 'E', 0, PARODD, B9600, B9600, CS8, PARENB, PARODD, INPCK, 0},
    {"parity e", 9600, 0, 8, 1, 'e', 0, PARODD, B9600, B9600, CS8, PARENB, PARODD, INPCK, 0},
    {"parity S, 1 stop bit", 9600, 0, 8, 1, 'S', 0, PARENB | CSTOPB, B9600, B9600, CS8, 0,
     PARENB | CSTOPB, 0, 0},
    {"parity s, 1 stop bit", 9600, 0, 8, 1, 's', 0, PARENB | CSTOPB, B9600, B9600, CS8, 0,
     PARENB | CSTOPB, 0, 0},
    {"parity S, 2 stop bits", 9600, 0, 8, 2, 'S', 0, PARENB, B9600, B9600, CS8, CSTOPB, PARENB, 0,
     0},
    {"parity s, 2 stop bits", 9600, 0, 8, 2, 's', 0, PARENB, B9600, B9600, CS8, CSTOPB, PARENB, 0,
     0},
    {"2 stop bits", 9600, 0, 8, 2, 'N', 0, 0, B9600, B9600, CS8, CSTOPB, 0, 0, 0},
    {"5 data bits leave the size clear", 9600, 0, 5, 1, 'N', 0, CS8, B9600, B9600, CS5, 0, 0, 0, 0},
    {"6 data bits", 9600, 0, 6, 1, 'N', 0, CS8, B9600, B9600, CS6, 0, 0, 0, 0},
    {"7 data bits", 9600, 0, 7, 1, 'N', 0, CS8, B9600, B9600, CS7, 0, 0, 0, 0},
    {"no flow control clears RTS/CTS and XON/XOFF", 9600, 0, 8, 1, 'N', kIxAll, CRTSCTS, B9600,
     B9600, CS8, 0, CRTSCTS, 0, kIxAll},
    {"no flow control on a port with only IXON", 9600, 0, 8, 1, 'N', IXON, 0, B9600, B9600, CS8, 0,
     CRTSCTS, 0, kIxAll},
    {"hardware flow control", 9600, 1, 8, 1, 'N', 0, 0, B9600, B9600, CS8, CRTSCTS, 0, 0, 0},
    {"hardware flow control keeps XON/XOFF as the port had it", 9600, 1, 8, 1, 'N', kIxAll, 0,
     B9600, B9600, CS8, CRTSCTS, 0, kIxAll, 0},
    {"software flow control", 9600, 2, 8, 1, 'N', 0, CRTSCTS, B9600, B9600, CS8, CRTSCTS, 0, kIxAll,
     0},
    {"unknown flow control changes nothing", 9600, 7, 8, 1, 'N', IXON, CRTSCTS, B9600, B9600, CS8,
     CRTSCTS, 0, IXON, IXOFF | IXANY},
};

TEST_F(SerialPtyTest, SetupSetsTheLineAsAsked) {
    for (const SetupCase &c : kSetupCases) {
        SCOPED_TRACE(c.name);
        termios before = Attributes();
        before.c_iflag = (before.c_iflag & ~(kIxAll | INPCK)) | c.iflagBefore;
        before.c_cflag = (before.c_cflag & ~(PARENB | PARODD | CSTOPB | CRTSCTS | CSIZE)) |
                         c.cflagBefore | (c.cflagBefore & CSIZE ? 0 : CS8);
        // Flags outside the set-up's reach, which it must leave as they were.
        before.c_lflag |= IEXTEN | ECHOK;
        before.c_iflag |= IMAXBEL;
        cfsetispeed(&before, c.speedBefore);
        cfsetospeed(&before, c.speedBefore);
        Apply(before);

        testing::internal::CaptureStderr();
        EXPECT_EQ(SetupSerial(pty.slave, c.speed, c.flowCtrl, c.dataBits, c.stopBits, c.parity), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        termios after = Attributes();
        after.c_cflag = (after.c_cflag & ~kPtyFixed) | (gApplied.c_cflag & kPtyFixed);
        EXPECT_EQ(cfgetispeed(&after), c.speedAfter);
        EXPECT_EQ(cfgetospeed(&after), c.speedAfter);
        EXPECT_EQ(after.c_cflag & CSIZE, c.csize);
        EXPECT_EQ(after.c_cflag & c.cflagSet, c.cflagSet);
        EXPECT_EQ(after.c_cflag & c.cflagClear, 0u);
        EXPECT_EQ(after.c_iflag & c.iflagSet, c.iflagSet);
        EXPECT_EQ(after.c_iflag & c.iflagClear, 0u);
        EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        // Raw, non-canonical input with a one-byte minimum.
        EXPECT_EQ(after.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
        EXPECT_EQ(after.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
        EXPECT_EQ(after.c_iflag & (INLCR | IGNCR | ICRNL), 0u);
        EXPECT_EQ(after.c_cc[VTIME], 1);
        EXPECT_EQ(after.c_cc[VMIN], 1);
        EXPECT_EQ(after.c_lflag & (IEXTEN | ECHOK), tcflag_t(IEXTEN | ECHOK));
        EXPECT_EQ(after.c_iflag & IMAXBEL, tcflag_t(IMAXBEL));
    }
}

struct BadSetupCase {
    int dataBits, stopBits, parity;
    const char *message;
};

TEST_F(SerialPtyTest, RefusedSetupLeavesThePortUnchanged) {
    const BadSetupCase cases[] = {
        {9, 1, 'N', "Unsupported data size\n"},
        {4, 1, 'N', "Unsupported data size\n"},
        {8, 1, 'X', "Unsupported parity\n"},
        {8, 1, 0, "Unsupported parity\n"},
        {8, 0, 'N', "Unsupported stop bits\n"},
        {8, 3, 'E', "Unsupported stop bits\n"},
        // Several bad arguments: only the first check reports.
        {9, 3, 'X', "Unsupported data size\n"},
        {8, 3, 'X', "Unsupported parity\n"},
    };
    termios prepared = Attributes();
    cfsetispeed(&prepared, B2400);
    cfsetospeed(&prepared, B2400);
    prepared.c_lflag |= ICANON | ECHO;
    prepared.c_cflag |= CRTSCTS;
    Apply(prepared);
    // Input already waiting must not be discarded either.
    ASSERT_EQ(write(pty.master, "abc\n", 4), 4);
    WaitReadable(4);

    for (const BadSetupCase &c : cases) {
        SCOPED_TRACE(c.message);
        termios before = Attributes();
        int applied = gApplyCount;
        testing::internal::CaptureStderr();
        EXPECT_EQ(SetupSerial(pty.slave, 9600, 0, c.dataBits, c.stopBits, c.parity), -1);
        EXPECT_EQ(gApplyCount, applied);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        termios after = Attributes();
        EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
        int waiting = 0;
        ASSERT_EQ(ioctl(pty.slave, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 4);
    }
}

TEST(SerialSetup, NotATerminalFailsFirst) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetupSerial(ends[0], 9600, 0, 8, 1, 'N'), -1);
    EXPECT_EQ(InitSerial(-1, 9600, 0, 8, 1, 'N'), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SetupSerial 1: Inappropriate ioctl for device\n"
              "SetupSerial 1: Bad file descriptor\n");
    close(ends[0]);
    close(ends[1]);
}

TEST_F(SerialPtyTest, InitSerialPassesTheSetUpThrough) {
    EXPECT_EQ(InitSerial(pty.slave, 19200, 0, 7, 2, 'E'), 0);
    termios after = Attributes();
    EXPECT_EQ(cfgetispeed(&after), speed_t(B19200));
    EXPECT_EQ(after.c_cflag & CSTOPB, tcflag_t(CSTOPB));
    EXPECT_EQ(gApplied.c_cflag & (CSIZE | PARENB), tcflag_t(CS7 | PARENB));
    testing::internal::CaptureStderr();
    EXPECT_EQ(InitSerial(pty.slave, 9600, 0, 8, 1, 'Q'), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(SerialPtyTest, OpenSerialMakesReadsBlockAndLogsTheDescriptor) {
    testing::internal::CaptureStdout();
    int fd = OpenSerial(pty.slavePath.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, "fcntl=0\nfd->open=" + std::to_string(fd) + "\n");
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    close(fd);
}

TEST(SerialOpen, MissingPortFailsWithTheSystemError) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenSerial("/nonexistent/pad_bridge/ttyS0"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't Open Serial Port: No such file or directory\n");
}

TEST_F(SerialPtyTest, ReceiveReturnsTheBurstWaiting) {
    // A port that starts as serial ports do, with software flow control on: the set-up
    // without flow control turns it off.
    termios options = Attributes();
    options.c_iflag |= IXON | IXOFF | IXANY;
    Apply(options);
    ASSERT_EQ(SetupSerial(pty.slave, 9600, 0, 8, 1, 'N'), 0);
    const unsigned char burst[] = {0xFF, 0x00, 0x11, 0xFE, 0x80, 0x7F, 0xFF, 0x01,
                                   0x02, 0xFE, 0x0A, 0x0D, 0x00, 0x13, 0x11};
    ASSERT_EQ(write(pty.master, burst, sizeof burst), static_cast<ssize_t>(sizeof burst));
    WaitReadable(sizeof burst);

    unsigned char buffer[100] = {};
    ASSERT_EQ(RecvSerial(pty.slave, buffer, 99), static_cast<int>(sizeof burst));
    // Raw mode: no byte is translated or swallowed, CR, LF and the XON/XOFF codes included.
    EXPECT_EQ(memcmp(buffer, burst, sizeof burst), 0);
}

TEST_F(SerialPtyTest, FramesHoldingXonOrXoffArriveWhole) {
    termios options = Attributes();
    options.c_iflag |= IXON | IXOFF | IXANY;
    Apply(options);
    ASSERT_EQ(SetupSerial(pty.slave, 9600, 0, 8, 1, 'N'), 0);
    const unsigned char frames[][6] = {
        {0xFF, 0x00, 0x00, 0xFE, 0x11, 0x80}, {0xFF, 0x00, 0x00, 0xFE, 0x93, 0x13},
        {0xFF, 0x13, 0x11, 0xFE, 0x13, 0x11}, {0xFF, 0x11, 0x11, 0xFE, 0x11, 0x11},
        {0xFF, 0x13, 0x13, 0xFE, 0x13, 0x13},
    };
    for (const auto &frame : frames) {
        SCOPED_TRACE(testing::Message() << int(frame[1]) << " " << int(frame[4]));
        ASSERT_EQ(write(pty.master, frame, sizeof frame), 6);
        WaitReadable(6);
        unsigned char buffer[100] = {};
        ASSERT_EQ(RecvSerial(pty.slave, buffer, 99), 6);
        EXPECT_EQ(memcmp(buffer, frame, 6), 0);
    }
    // The line still sends after an XOFF was received: output was never stopped.
    ASSERT_EQ(write(pty.slave, "x", 1), 1);
    char echoed = 0;
    EXPECT_EQ(read(pty.master, &echoed, 1), 1);
}

TEST_F(SerialPtyTest, ReceiveTakesAtMostSizeBytes) {
    ASSERT_EQ(SetupSerial(pty.slave, 9600, 0, 8, 1, 'N'), 0);
    std::string bytes(20, '\x5A');
    ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), 20);
    WaitReadable(20);
    unsigned char buffer[20] = {};
    EXPECT_EQ(RecvSerial(pty.slave, buffer, 8), 8);
    EXPECT_EQ(RecvSerial(pty.slave, buffer, 20), 12);
}

TEST_F(SerialPtyTest, ReceiveOnAHungUpLineFailsAtOnce) {
    ASSERT_EQ(SetupSerial(pty.slave, 9600, 0, 8, 1, 'N'), 0);
    close(pty.master);
    pty.master = -1;
    unsigned char buffer[100];
    auto start = Clock::now();
    EXPECT_LT(RecvSerial(pty.slave, buffer, 99), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SerialPtyTest, SilentLineTimesOutAfterTenSeconds) {
    ASSERT_EQ(SetupSerial(pty.slave, 9600, 0, 8, 1, 'N'), 0);
    unsigned char buffer[100];
    auto start = Clock::now();
    EXPECT_EQ(RecvSerial(pty.slave, buffer, 99), -1);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(SerialReceive, NegativeDescriptorWaitsOutTheTimeOut) {
    unsigned char buffer[100];
    auto start = Clock::now();
    EXPECT_EQ(RecvSerial(-1, buffer, 99), -1);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(DumpHex, PrintsEachByteAsBlankAndTwoUpperCaseDigits) {
    const unsigned char bytes[] = {0x00, 0x7F, 0xFF, 0xab};
    testing::internal::CaptureStdout();
    DumpHex(bytes, 3);
    DumpHex(bytes + 3, 1);
    DumpHex(bytes, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 00 7F FF\n AB\n\n");
}

} // namespace
