# SPDX-License-Identifier: GPL-2.0-or-later
"""LinuxCNC's preview canon (GLCanon, as AXIS draws with) without a machine or a window, for
parsing programs as AXIS's preview does: the machine's answers are fixed (millimetres, X Y Z,
no tool)."""
from rs274.glcanon import GLCanon

EMPTY_TOOL = (-1, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0)


class PreviewCanon(GLCanon):
    def __init__(self, parameter_file):
        GLCanon.__init__(self, None, "XYZ")
        self.parameter_file = parameter_file

    def get_tool(self, index):
        return EMPTY_TOOL

    def change_tool(self, index):
        pass

    def get_external_angular_units(self):
        return 1.0

    def get_external_length_units(self):
        return 0.03937007874016  # millimetres, in inches

    def get_axis_mask(self):
        return 7

    def get_block_delete(self):
        return False

    def check_abort(self):
        return False
