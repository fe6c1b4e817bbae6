"""Runs as the machine's operator and drives the running LinuxCNC through its Python module.

    operator_driver.py state        the task's state as JSON
    operator_driver.py run PATH     opens PATH in the task and runs it to its end

Prints one JSON object: the state the tests compare, and the operator messages that came.
"""
import json
import sys
import time

import linuxcnc

status = linuxcnc.stat()
command = linuxcnc.command()
errors = linuxcnc.error_channel()
messages = []
# What the task's status showed as the line being read, over the whole run.
commands = set()


def collect_messages():
    while True:
        message = errors.poll()
        if not message:
            return
        messages.append(message[1])


def state():
    status.poll()
    spindle = status.spindle[0]
    return {
        "position": [round(value, 6) for value in status.position[:3]],
        # Index 0 is the line number, not a mode; the rest are every modal group.
        "gcodes": list(status.gcodes[1:]),
        "mcodes": list(status.mcodes[1:]),
        "feed": round(status.settings[1], 6),
        "speed": round(status.settings[2], 6),
        "spindle": [spindle["direction"], round(spindle["speed"], 6)],
        "mist": status.mist,
        "flood": status.flood,
        "file": status.file,
        "command": status.command,
        "interp_state": status.interp_state,
        "task_mode": status.task_mode,
    }


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status.poll()
        commands.add(status.command)
        collect_messages()
        if condition():
            return True
        time.sleep(0.05)
    return False


def run(path, seconds=90):
    command.state(linuxcnc.STATE_ESTOP_RESET)
    command.wait_complete()
    command.state(linuxcnc.STATE_ON)
    command.wait_complete()
    if not wait_until(lambda: status.task_state == linuxcnc.STATE_ON, 10):
        raise SystemExit("the machine did not come on")
    # AXIS, just started, may still put the machine back into manual mode: asked again.
    for _ in range(20):
        command.mode(linuxcnc.MODE_AUTO)
        command.wait_complete()
        if wait_until(lambda: status.task_mode == linuxcnc.MODE_AUTO, 0.5):
            break
    else:
        raise SystemExit("the machine did not go into auto mode")
    command.program_open(path)
    command.wait_complete()
    command.auto(linuxcnc.AUTO_RUN, 0)
    command.wait_complete()
    # Running, then idle again with nothing queued; a program that failed to open never runs.
    wait_until(lambda: status.interp_state != linuxcnc.INTERP_IDLE, 2)
    finished = wait_until(
        lambda: status.interp_state == linuxcnc.INTERP_IDLE and status.queue == 0, seconds)
    time.sleep(0.2)
    collect_messages()
    result = state()
    result["finished"] = finished
    result["commands"] = sorted(commands)
    return result


def main():
    if sys.argv[1] == "state":
        result = state()
    elif sys.argv[1] == "run":
        result = run(sys.argv[2])
    else:
        raise SystemExit("unknown command " + sys.argv[1])
    collect_messages()
    result["messages"] = messages
    print(json.dumps(result))


main()
