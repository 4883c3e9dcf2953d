#include "serial_line.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SpeedEntry {
    int baud;
    speed_t code;
};

constexpr SpeedEntry kSpeedTable[] = {
    {115200, B115200}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},     {1200, B1200},   {300, B300},
};

void SetSpeed(termios &options, int speed) {
    for (const SpeedEntry &entry : kSpeedTable) {
        if (entry.baud == speed) {
            cfsetispeed(&options, entry.code);
            cfsetospeed(&options, entry.code);
            return;
        }
    }
}

void SetFlowControl(termios &options, int flowCtrl) {
    switch (flowCtrl) {
    case 0:
        // No flow control at all. A serial port starts with IXON on, and with it the line
        // discipline would swallow every received 0x11 and 0x13, stick bytes included.
        options.c_cflag &= ~CRTSCTS;
        options.c_iflag &= ~(IXON | IXOFF | IXANY);
        break;
    case 1:
        options.c_cflag |= CRTSCTS;
        break;
    case 2:
        options.c_iflag |= IXON | IXOFF | IXANY;
        break;
    default:
        break;
    }
}

bool SetDataBits(termios &options, int dataBits) {
    options.c_cflag &= ~CSIZE;
    switch (dataBits) {
    case 5:
        return true;
    case 6:
        options.c_cflag |= CS6;
        return true;
    case 7:
        options.c_cflag |= CS7;
        return true;
    case 8:
        options.c_cflag |= CS8;
        return true;
    default:
        fprintf(stderr, "Unsupported data size\n");
        return false;
    }
}

bool SetParity(termios &options, int parity) {
    switch (parity) {
    case 'n':
    case 'N':
        options.c_cflag &= ~PARENB;
        options.c_iflag &= ~INPCK;
        return true;
    case 'o':
    case 'O':
        options.c_cflag |= PARODD | PARENB;
        options.c_iflag |= INPCK;
        return true;
    case 'e':
    case 'E':
        options.c_cflag |= PARENB;
        options.c_cflag &= ~PARODD;
        options.c_iflag |= INPCK;
        return true;
    case 's':
    case 'S':
        options.c_cflag &= ~PARENB;
        options.c_cflag &= ~CSTOPB;
        return true;
    default:
        fprintf(stderr, "Unsupported parity\n");
        return false;
    }
}

bool SetStopBits(termios &options, int stopBits) {
    switch (stopBits) {
    case 1:
        options.c_cflag &= ~CSTOPB;
        return true;
    case 2:
        options.c_cflag |= CSTOPB;
        return true;
    default:
        fprintf(stderr, "Unsupported stop bits\n");
        return false;
    }
}

void SetRawMode(termios &options) {
    options.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    options.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    options.c_iflag &= ~(INLCR | IGNCR | ICRNL);
    options.c_cc[VTIME] = 1;
    options.c_cc[VMIN] = 1;
}

} // namespace

int OpenSerial(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror("Can't Open Serial Port");
        return -1;
    }
    if (fcntl(fd, F_SETFL, 0) < 0) {
        printf("fcntl failed!\n");
        return -1;
    }
    printf("fcntl=%d\n", fcntl(fd, F_SETFL, 0));
    printf("fd->open=%d\n", fd);
    return fd;
}

int SetupSerial(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity) {
    termios options;
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return -1;
    }
    SetSpeed(options, speed);
    options.c_cflag |= CLOCAL | CREAD;
    SetFlowControl(options, flowCtrl);
    if (!SetDataBits(options, dataBits) || !SetParity(options, parity) ||
        !SetStopBits(options, stopBits))
        return -1;
    SetRawMode(options);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        perror("com set error!\n");
        return -1;
    }
    return 0;
}

int InitSerial(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity) {
    if (SetupSerial(fd, speed, flowCtrl, dataBits, stopBits, parity) == -1)
        return -1;
    return 0;
}

int RecvSerial(int fd, unsigned char *buffer, int size) {
    // A descriptor that cannot be watched (negative, or beyond what a read set holds)
    // leaves the set empty, so the wait lasts the whole time-out.
    bool watchable = fd >= 0 && fd < FD_SETSIZE;
    fd_set readSet;
    FD_ZERO(&readSet);
    if (watchable)
        FD_SET(fd, &readSet);
    timeval timeout{kRecvTimeoutSeconds, 0};
    if (select(watchable ? fd + 1 : 0, &readSet, nullptr, nullptr, &timeout) == 0)
        return -1;
    return static_cast<int>(read(fd, buffer, static_cast<size_t>(size)));
}

void DumpHex(const unsigned char *bytes, int length) {
    for (int i = 0; i < length; ++i)
        printf(" %02X", static_cast<unsigned>(bytes[i]));
    printf("\n");
}
