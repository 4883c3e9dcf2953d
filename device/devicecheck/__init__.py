"""The emulated device's checks: the records boots and checks are declared with, what a
boot left behind, judging helpers, KTAP output, the qemu command line of a boot, the boot
runner and the registry that finds each program's checks (<program>/device/checks.py).

The modules import one another in one direction only (devicecheck_test.py checks that no
module of the framework or of a program's checks imports another in a circle):
records, judging, ktap <- framework_checks <- registry <- judge, runner <- __main__;
observe <- qemu <- runner.
"""
