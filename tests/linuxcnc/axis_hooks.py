# The tests' user command file: varnel_axis.py as installed, then one Tcl command for the tests
# to ask AXIS, through Tk's send, what its preview holds.
import json as varnel_test_json

varnel_test_axis_file = os.environ["VARNEL_AXIS_FILE"]
exec(compile(open(varnel_test_axis_file, "rb").read(), varnel_test_axis_file, "exec"))


def varnel_test_preview():
    canon = o.canon
    if canon is None:
        return varnel_test_json.dumps(None)
    return varnel_test_json.dumps({
        "file": loaded_file,
        "traverse": [list(segment[1]) + list(segment[2]) for segment in canon.traverse],
        "feed": [list(segment[1]) + list(segment[2]) for segment in canon.feed],
        "arcfeed": len(canon.arcfeed),
    })


root_window.tk.createcommand("varnel_test_preview", varnel_test_preview)
