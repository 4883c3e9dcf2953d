"""fwupdate_screen's device checks: its judges, canned observations and their tests."""
