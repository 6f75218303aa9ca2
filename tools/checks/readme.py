"""Every command README.md shows, exactly as written and in a new user's order, as one bash
script (the readme nox session runs it from the root of a fresh clone)."""

import re
import shlex

# The README's own test command, which is what runs the session.
TEST_COMMAND = "python3 -m pip install --upgrade nox && python3 -m nox"
# The commands README.md gives in its prose rather than in a block, with the status it says
# each ends with.
PROSE_COMMANDS = {"python3 -m korvane > /dev/full": 1, "python3 -m korvane | true": 141}
# What the first command prints, which the session looks for.
SHOWN = "population density of"


def script(text):
    """The venv first, as the README asks where the system's pip refuses, then each block in
    turn (less the test command), then the commands of its prose, each checked for the status
    the prose gives it."""
    blocks = [block.split("```", 1)[0].splitlines() for block in text.split("```sh\n")[1:]]
    commands = [[line.split("#", 1)[0].strip() for line in block] for block in blocks]
    venv = [block for block in commands if any(".venv/bin/activate" in c for c in block)]
    ordered = [c for block in venv + [b for b in commands if b not in venv] for c in block
               if c and c != TEST_COMMAND]
    prose = re.findall(r"`(python3 [^`]*)`", re.sub(r"```.*?```", "", text, flags=re.S))
    unknown = sorted(set(prose) - set(PROSE_COMMANDS))
    if unknown:
        raise ValueError(f"README.md shows {unknown}: give PROSE_COMMANDS its status")
    lines = ["set -euo pipefail", *(f"echo {shlex.quote('$ ' + c)}; {c}" for c in ordered)]
    for command, status in PROSE_COMMANDS.items():
        lines.append(f"echo {shlex.quote('$ ' + command)}; status=0; {command} || status=$?; "
                     f"[ $status = {status} ] || {{ echo ended with $status, not {status}; exit 1; }}")
    return "\n".join(lines)
