// The virtual input device "uinput-gikey": created once at start-up, then fed one
// absolute-axis value at a time, each followed by its own synchronisation event.
#pragma once

// Range declared for ABS_X and ABS_Y; reported values are clamped into it.
inline constexpr int kAxisMin = -255;
inline constexpr int kAxisMax = 255;

// Descriptor of the open "/dev/uinput"; negative when no device is open.
extern int s_ukeyFd;

// Opens "/dev/uinput", declares the capabilities and creates the device. Failures are
// logged as "pk_create_ukey:<n>" and leave the program running.
void pk_create_ukey();

// Sends one event of the given type and code (low 16 bits used) carrying value, clamped
// to kAxisMin..kAxisMax, followed by EV_SYN/SYN_REPORT.
void pk_report_abs(int type, int code, int value);
