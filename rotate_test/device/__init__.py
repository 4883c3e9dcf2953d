"""lcd_rotate_test's device checks: its judges, canned observations and their tests."""
