// Serial line access: open a port, set its line up, receive bursts with a time-out and
// print bytes as hex. The caller holds the descriptor.
#pragma once

// Seconds that RecvSerial waits for input.
inline constexpr int kRecvTimeoutSeconds = 10;

// Opens path read-write, not as controlling terminal, then makes reads block.
// Returns the descriptor or -1.
int OpenSerial(const char *path);

// Sets speed (a plain baud number), flow control (0 none: RTS/CTS and XON/XOFF both off;
// 1 RTS/CTS on; 2 XON/XOFF on; other values leave it alone), data bits 5..8, stop bits 1 or 2 and
// parity 'N', 'E', 'O' or 'S' (either case), in raw non-canonical mode. Returns 0, or -1 with the
// port unchanged unless applying the attributes failed.
int SetupSerial(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity);

// The set-up the bridge calls: 0 on success, -1 on failure.
int InitSerial(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity);

// Waits up to kRecvTimeoutSeconds for input and reads at most size bytes. Returns the
// bytes read, 0 at end of file, or -1 on time-out or a failed read.
int RecvSerial(int fd, unsigned char *buffer, int size);

// Prints " %02X" for each byte, then a newline, on standard output.
void DumpHex(const unsigned char *bytes, int length);
