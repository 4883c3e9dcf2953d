#include "serial_line.h"

#include "pty_test.h"
#include "test_support.h"

#include <fcntl.h>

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
class SerialPtyTest : public OnPty<> {
  protected:
    termios Attributes() {
        termios options{};
        EXPECT_EQ(tcgetattr(pty.slave, &options), 0);
        return options;
    }
    void Apply(const termios &options) { ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &options), 0); }
};

// The flags a set-up must leave set and clear, starting from a port prepared with the
// "before" flags and speed. Unnamed fields keep the bridge's own line: 9600 8N1 without
// flow control, on a port at 9600 with none of the flags set.
struct SetupCase {
    const char *name;
    int speed = 9600, flowCtrl = 0, dataBits = 8, stopBits = 1, parity = 'N';
    tcflag_t iflagBefore = 0, cflagBefore = 0;
    speed_t speedBefore = B9600, speedAfter = B9600;
    tcflag_t csize = CS8, cflagSet = 0, cflagClear = 0, iflagSet = 0, iflagClear = 0;
};

constexpr tcflag_t kIxAll = IXON | IXOFF | IXANY;

const SetupCase kSetupCases[] = {
    {.name = "bridge line 9600 8N1 on a port as it starts",
     .iflagBefore = INPCK | kIxAll,
     .cflagBefore = PARENB | CSTOPB | CRTSCTS,
     .speedBefore = B2400,
     .cflagSet = CLOCAL | CREAD,
     .cflagClear = PARENB | CSTOPB | CRTSCTS,
     .iflagClear = INPCK | kIxAll},
    {.name = "115200", .speed = 115200, .speedAfter = B115200},
    {.name = "300", .speed = 300, .speedAfter = B300},
    {.name = "speed not in the table keeps the speeds",
     .speed = 57600,
     .speedBefore = B2400,
     .speedAfter = B2400,
     .cflagSet = CLOCAL | CREAD},
    {.name = "parity N",
     .parity = 'N',
     .iflagBefore = INPCK,
     .cflagBefore = PARENB,
     .cflagClear = PARENB,
     .iflagClear = INPCK},
    {.name = "parity n",
     .parity = 'n',
     .iflagBefore = INPCK,
     .cflagBefore = PARENB,
     .cflagClear = PARENB,
     .iflagClear = INPCK},
    {.name = "parity O", .parity = 'O', .cflagSet = PARENB | PARODD, .iflagSet = INPCK},
    {.name = "parity o", .parity = 'o', .cflagSet = PARENB | PARODD, .iflagSet = INPCK},
    {.name = "parity E",
     .parity = 'E',
     .cflagBefore = PARODD,
     .cflagSet = PARENB,
     .cflagClear = PARODD,
     .iflagSet = INPCK},
    {.name = "parity e",
     .parity = 'e',
     .cflagBefore = PARODD,
     .cflagSet = PARENB,
     .cflagClear = PARODD,
     .iflagSet = INPCK},
    {.name = "parity S, 1 stop bit",
     .parity = 'S',
     .cflagBefore = PARENB | CSTOPB,
     .cflagClear = PARENB | CSTOPB},
    {.name = "parity s, 1 stop bit",
     .parity = 's',
     .cflagBefore = PARENB | CSTOPB,
     .cflagClear = PARENB | CSTOPB},
    {.name = "parity S, 2 stop bits",
     .stopBits = 2,
     .parity = 'S',
     .cflagBefore = PARENB,
     .cflagSet = CSTOPB,
     .cflagClear = PARENB},
    {.name = "parity s, 2 stop bits",
     .stopBits = 2,
     .parity = 's',
     .cflagBefore = PARENB,
     .cflagSet = CSTOPB,
     .cflagClear = PARENB},
    {.name = "2 stop bits", .stopBits = 2, .cflagSet = CSTOPB},
    {.name = "5 data bits leave the size clear", .dataBits = 5, .cflagBefore = CS8, .csize = CS5},
    {.name = "6 data bits", .dataBits = 6, .cflagBefore = CS8, .csize = CS6},
    {.name = "7 data bits", .dataBits = 7, .cflagBefore = CS8, .csize = CS7},
    {.name = "no flow control clears RTS/CTS and XON/XOFF",
     .iflagBefore = kIxAll,
     .cflagBefore = CRTSCTS,
     .cflagClear = CRTSCTS,
     .iflagClear = kIxAll},
    {.name = "no flow control on a port with only IXON",
     .iflagBefore = IXON,
     .cflagClear = CRTSCTS,
     .iflagClear = kIxAll},
    {.name = "hardware flow control", .flowCtrl = 1, .cflagSet = CRTSCTS},
    {.name = "hardware flow control keeps XON/XOFF as the port had it",
     .flowCtrl = 1,
     .iflagBefore = kIxAll,
     .cflagSet = CRTSCTS,
     .iflagSet = kIxAll},
    {.name = "software flow control keeps RTS/CTS as the port had it",
     .flowCtrl = 2,
     .cflagBefore = CRTSCTS,
     .cflagSet = CRTSCTS,
     .iflagSet = kIxAll},
    {.name = "unknown flow control changes nothing",
     .flowCtrl = 7,
     .iflagBefore = IXON,
     .cflagBefore = CRTSCTS,
     .cflagSet = CRTSCTS,
     .iflagSet = IXON,
     .iflagClear = IXOFF | IXANY},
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

        int result = 0;
        EXPECT_EQ(testsupport::CaptureStderr([&] {
                      result = SetupSerial(pty.slave, c.speed, c.flowCtrl, c.dataBits, c.stopBits,
                                           c.parity);
                  }),
                  "");
        EXPECT_EQ(result, 0);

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
        int result = 0;
        EXPECT_EQ(testsupport::CaptureStderr([&] {
                      result = SetupSerial(pty.slave, 9600, 0, c.dataBits, c.stopBits, c.parity);
                  }),
                  c.message);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(gApplyCount, applied);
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
    int pipeResult = 0, noPortResult = 0;
    EXPECT_EQ(testsupport::CaptureStderr([&] {
                  pipeResult = SetupSerial(ends[0], 9600, 0, 8, 1, 'N');
                  noPortResult = InitSerial(-1, 9600, 0, 8, 1, 'N');
              }),
              "SetupSerial 1: Inappropriate ioctl for device\n"
              "SetupSerial 1: Bad file descriptor\n");
    EXPECT_EQ(pipeResult, -1);
    EXPECT_EQ(noPortResult, -1);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(SerialPtyTest, InitSerialPassesTheSetUpThrough) {
    EXPECT_EQ(InitSerial(pty.slave, 19200, 0, 7, 2, 'E'), 0);
    termios after = Attributes();
    EXPECT_EQ(cfgetispeed(&after), speed_t(B19200));
    EXPECT_EQ(after.c_cflag & CSTOPB, tcflag_t(CSTOPB));
    EXPECT_EQ(gApplied.c_cflag & (CSIZE | PARENB), tcflag_t(CS7 | PARENB));
    int refused = 0;
    EXPECT_EQ(
        testsupport::CaptureStderr([&] { refused = InitSerial(pty.slave, 9600, 0, 8, 1, 'Q'); }),
        "Unsupported parity\n");
    EXPECT_EQ(refused, -1);
}

TEST_F(SerialPtyTest, OpenSerialMakesReadsBlockAndLogsTheDescriptor) {
    int fd = -1;
    std::string out = testsupport::CaptureStdout([&] { fd = OpenSerial(pty.slave_path.c_str()); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, "fcntl=0\nfd->open=" + std::to_string(fd) + "\n");
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    close(fd);
}

TEST(SerialOpen, MissingPortFailsWithTheSystemError) {
    int fd = 0;
    testsupport::CapturedOutput output =
        testsupport::CaptureOutput([&] { fd = OpenSerial("/nonexistent/pad_bridge/ttyS0"); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "Can't Open Serial Port: No such file or directory\n");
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
    EXPECT_EQ(testsupport::CaptureStdout([&] {
                  DumpHex(bytes, 3);
                  DumpHex(bytes + 3, 1);
                  DumpHex(bytes, 0);
              }),
              " 00 7F FF\n AB\n\n");
}

} // namespace
