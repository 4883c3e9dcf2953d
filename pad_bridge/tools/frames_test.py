"""The one model of a frame against the scaling's reference values."""
import unittest

from pad_bridge.tools import frames


class Scaling(unittest.TestCase):
    def test_reference_values_before_the_clamp(self):
        cases = [(frames.STICK_X, 0, -260), (frames.STICK_X, 2, -256), (frames.STICK_X, 122, -12),
                 (frames.STICK_X, 123, -10), *((frames.STICK_X, raw, 0) for raw in range(124, 133)),
                 (frames.STICK_X, 133, 11), (frames.STICK_X, 238, 256), (frames.STICK_X, 254, 294),
                 (frames.STICK_X, 255, 296),
                 (frames.STICK_Y, 0, -268), (frames.STICK_Y, 7, -255), (frames.STICK_Y, 141, -10),
                 *((frames.STICK_Y, raw, 0) for raw in range(142, 152)),
                 (frames.STICK_Y, 152, 11), (frames.STICK_Y, 254, 254), (frames.STICK_Y, 255, 256)]
        for stick, raw, want in cases:
            with self.subTest(stick=stick, raw=raw):
                self.assertEqual(frames.scale(raw, stick), want)

    def test_a_reader_sees_the_values_clamped_to_the_declared_range(self):
        cases = [(0, 147, (-255, 0)), (255, 147, (255, 0)), (128, 0, (0, -255)),
                 (128, 255, (0, 255)), (133, 152, (11, 11)), (123, 141, (-10, -10))]
        for x_raw, y_raw, want in cases:
            with self.subTest(x=x_raw, y=y_raw):
                self.assertEqual(frames.values(frames.report_frame(y_raw, x_raw)), want)

    def test_within_the_dead_band_only_minus_ten_and_zero(self):
        for stick in (frames.STICK_X, frames.STICK_Y):
            near = {frames.scale(raw, stick) for raw in range(256)} & set(range(-10, 11))
            self.assertEqual(near, {-10, 0})


class Layout(unittest.TestCase):
    def test_a_frame_and_its_full_deflections(self):
        frame = frames.report_frame(0x40, 0x50, 0x11, 0x13)
        self.assertEqual(frame, bytes([0xFF, 0x11, 0x13, 0xFE, 0x40, 0x50]))
        self.assertTrue(frames.is_frame(frame))
        self.assertFalse(frames.is_frame(frame[1:] + b"\xff"))
        self.assertFalse(frames.full_deflection(frame))
        self.assertTrue(frames.full_deflection(frames.report_frame(0xFF, 0x50)))
        self.assertTrue(frames.full_deflection(frames.report_frame(0x40, 0xFF)))


if __name__ == "__main__":
    unittest.main()
