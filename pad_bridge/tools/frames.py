"""What a controller frame means to a reader of pad_bridge's input device, written once
for the judges and the tools: the frame's layout, the stick scaling and the device's
clamp. pad_bridge's own bridge.cpp is what they are checked against.

A frame is FF b1 b2 FE Y X: 0xFF at offset 0, 0xFE at offset 3, the raw stick byte of
ABS_Y at offset 4 and of ABS_X at offset 5; b1 and b2 mean nothing to the bridge.
"""

HEADER, TRAILER = 0xFF, 0xFE
FULL = 0xFF  # a stick byte at full deflection: the same value as a header
FRAME_LENGTH = 6
TRAILER_OFFSET = 3
AXIS_Y_OFFSET, AXIS_X_OFFSET = 4, 5
# The device declares both axes from -255 to 255 and clamps every value into that range.
CLAMP = 255
SCALE = 126
DEAD_ZONE = 9


# Per axis: (centre, divisor below it, divisor above it).
STICK_X = (128, 62, 54)
STICK_Y = (147, 69, 53)


def scale(raw, stick):
    """The bridge's stick scaling of one raw byte: (raw - centre) x 126 / divisor, the
    division truncated toward 0, and -9..9 taken as 0. Not clamped."""
    centre, below, above = stick
    offset = raw - centre
    value = 0
    if offset:
        divisor = above if offset > 0 else below
        value = abs(offset) * SCALE // divisor * (1 if offset > 0 else -1)
    return 0 if -DEAD_ZONE <= value <= DEAD_ZONE else value


def clamp(value):
    return max(-CLAMP, min(CLAMP, value))


def stick_x(raw):
    """The ABS_X value a reader sees for a raw byte."""
    return clamp(scale(raw, STICK_X))


def stick_y(raw):
    """The ABS_Y value a reader sees for a raw byte."""
    return clamp(scale(raw, STICK_Y))


def values(frame):
    """The (ABS_X, ABS_Y) values a reader sees for one frame."""
    return stick_x(frame[AXIS_X_OFFSET]), stick_y(frame[AXIS_Y_OFFSET])


def is_frame(data):
    """Six bytes with the header and the trailer in their places."""
    return (len(data) == FRAME_LENGTH and data[0] == HEADER and
            data[TRAILER_OFFSET] == TRAILER)


def full_deflection(frame):
    """A stick byte at 0xFF: the bridge takes such a frame only once the byte after it is
    a header, or the line stays quiet (a lost byte's remnant looks the same)."""
    return FULL in (frame[AXIS_Y_OFFSET], frame[AXIS_X_OFFSET])


def report_frame(y_raw, x_raw, byte1=0x00, byte2=0x00):
    """The frame the controller sends for these raw stick bytes."""
    return bytes([HEADER, byte1, byte2, TRAILER, y_raw, x_raw])
