"""What a tool raises when a step fails, so that the caller decides what the failure ends.

The noxfile calls tools in-process: a tool that ended the process (sys.exit) would end the whole
nox run, every later session and the summary with it. A tool raises Failed instead, or
Unavailable where something the step needs cannot be had on this machine; the noxfile turns
either into the end of one session. sys.exit belongs to a script's main() alone.

ends_session_alone() is how the noxfile does it.

Runs on every supported interpreter (the tests import the tools), so no syntax past 3.8's.
"""

import functools
import os


class Failed(Exception):
    """A step failed: what, and the output that says why."""


class Unavailable(Failed):
    """Something a step needs cannot be had here: what is missing, and how to provide it."""


def ends_session_alone(required=None):
    """A nox session's decorator: a tool's failure fails this session, and the run goes on to
    the next. Where something the session needs cannot be had here (Unavailable), it is skipped
    in one line instead, unless the environment variable `required` is set, as CI sets it."""
    def decorate(body):
        @functools.wraps(body)
        def session_body(session, **kwargs):
            try:
                return body(session, **kwargs)
            except Unavailable as error:
                if required and not os.environ.get(required):
                    session.skip(str(error))
                session.error(str(error))
            except Failed as error:
                session.error(str(error))
        return session_body
    return decorate
