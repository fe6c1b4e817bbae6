# AXIS user command file for encrypted programs ([DISPLAY]USER_COMMAND_FILE), beside the
# interpreter plugin varnel_interp.so ([TASK]INTERPRETER). AXIS runs it with its own globals,
# after its window is built.
#
# A program whose name ends in .enc (any case) is opened as AXIS opens any program, but the
# text pane shows "(protected line N)" for each line: the running-line highlight and "run from
# line" still work by number, and the preview, drawn by the plugin, shows the whole tool path.
# The text is never decrypted in AXIS's Python: the plugin counts the lines.
#
# SPDX-License-Identifier: GPL-2.0-or-later
import builtins as varnel_builtins
import ctypes as varnel_ctypes
import io as varnel_io


def varnel_encrypted(name):
    return str(name).lower().endswith(".enc")


# As LinuxCNC finds the plugin: a relative [TASK]INTERPRETER lies in its lib/linuxcnc.
varnel_interpreter = interpname
if varnel_interpreter and not os.path.isabs(varnel_interpreter):
    varnel_interpreter = os.path.join(BASE, "lib", "linuxcnc", varnel_interpreter)
varnel_plugin = None
if varnel_interpreter:
    varnel_plugin = varnel_ctypes.CDLL(varnel_interpreter)
    varnel_plugin.varnel_program_lines.restype = varnel_ctypes.c_long
    varnel_plugin.varnel_program_lines.argtypes = [
        varnel_ctypes.c_char_p, varnel_ctypes.c_char_p, varnel_ctypes.c_size_t]
else:
    print("varnel_axis.py: [TASK]INTERPRETER names no plugin; encrypted programs cannot open",
          file=sys.stderr)

# With [TASK]INTERPRETER set AXIS starts each preview from the interpreter's defaults, for a
# plugin might not take G-code. This one is LinuxCNC's own interpreter: AXIS passes the
# machine's position, units, modes and tool as it does without a plugin, and the preview
# still goes through the plugin.
interpname = ""
varnel_axis_load_preview = o.load_preview


def varnel_load_preview(f, canon, initcodes, unused_interpreter="", *rest):
    return varnel_axis_load_preview(f, canon, initcodes, varnel_interpreter, *rest)


o.load_preview = varnel_load_preview

# The plugin decrypts .enc programs; a [FILTER] for them (the route for other GUIs) would
# write the plaintext into AXIS's temporary folder.
varnel_axis_get_filter = get_filter


def get_filter(filename):
    if varnel_encrypted(filename):
        return None
    return varnel_axis_get_filter(filename)


class VarnelError(Exception):
    pass


def varnel_protected_text(path):
    if varnel_plugin is None:
        raise VarnelError("[TASK]INTERPRETER names no plugin")
    message = varnel_ctypes.create_string_buffer(1024)
    lines = varnel_plugin.varnel_program_lines(os.fsencode(path), message, len(message))
    if lines < 0:
        raise VarnelError(message.value.decode("utf-8", "replace"))
    return "".join("(protected line %d)\n" % n for n in range(1, lines + 1))


varnel_axis_open_file_guts = open_file_guts


def open_file_guts(f, filtered=False, addrecent=True):
    if filtered or not varnel_encrypted(f):
        return varnel_axis_open_file_guts(f, filtered, addrecent)
    try:
        text = varnel_protected_text(f)
    except VarnelError as e:
        root_window.tk.call("nf_dialog", ".error", _("Cannot open %s") % os.path.basename(f),
                            str(e), "error", 0, _("OK"))
        return
    wanted = os.path.abspath(f)

    # AXIS reads the program's text with open(f) to fill its pane; for the duration of this
    # one call that reading gets the protected lines instead.
    def protected_open(name, *args, **kwargs):
        if isinstance(name, str) and os.path.abspath(name) == wanted:
            return varnel_io.StringIO(text)
        return varnel_builtins.open(name, *args, **kwargs)

    global open
    open = protected_open
    try:
        return varnel_axis_open_file_guts(f, False, addrecent)
    finally:
        del open


# A program AXIS opened at its start (its argument, [DISPLAY]OPEN_FILE) came before this file:
# AXIS read the encrypted bytes as text, which failed with a decoding error in its
# notifications. That error goes, and the program opens as any other.
if loaded_file and varnel_encrypted(loaded_file):
    for varnel_notice in list(notifications.widgets):
        if "codec can't decode" in str(varnel_notice[2].cget("text")):
            notifications.remove(varnel_notice)
    open_file_guts(loaded_file, False, False)
