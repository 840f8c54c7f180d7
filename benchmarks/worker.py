"""Module calls in a child process, so that a call that does not return can be stopped.

The module holds the interpreter lock for a whole call and a linear-function
attempt has no step limit, so an untrained policy can run for hours on one
target. The child runs the calls; the parent waits at most the timeout, then
kills the child and starts a fresh one for the next call. Call times are taken
in the child around the module call alone.
"""

from __future__ import annotations

import multiprocessing
import time
import traceback
from dataclasses import dataclass
from typing import Any, Callable, Optional, Tuple

Setup = Callable[[], Any]
Call = Callable[..., Any]  # called as call(state, *arguments) in the child


class CallTimeout(Exception):
    pass


@dataclass
class CallFailure(Exception):
    """The module call raised: kind is the exception class name, message its text."""

    kind: str
    message: str
    seconds: float

    def __str__(self) -> str:
        return f"{self.kind}: {self.message}"


def _serve(connection, setup: Setup) -> None:
    try:
        state = setup()
    except BaseException as error:  # the parent reports whatever set-up raised
        connection.send(("setup-error", type(error).__name__, str(error) or traceback.format_exc(), 0.0))
        return
    connection.send(("ready", None, None, 0.0))
    while True:
        try:
            message = connection.recv()
        except EOFError:
            return
        if message is None:
            return
        call, arguments = message
        start = time.perf_counter()
        try:
            result = call(state, *arguments)
        except BaseException as error:  # InternalFault derives from BaseException
            connection.send(("error", type(error).__name__, str(error), time.perf_counter() - start))
        else:
            connection.send(("ok", result, None, time.perf_counter() - start))


class ModuleWorker:
    """A child process that keeps the state made by `setup` (a configured korvex object) between calls."""

    def __init__(self, setup: Setup):
        self._setup = setup
        self._context = multiprocessing.get_context("fork")
        self._process: Optional[Any] = None
        self._connection: Optional[Any] = None

    def _start(self) -> None:
        parent, child = self._context.Pipe()
        process = self._context.Process(target=_serve, args=(child, self._setup), daemon=True)
        process.start()
        child.close()
        status, kind, message, _ = parent.recv()
        if status == "setup-error":
            process.join()
            raise CallFailure(kind, message, 0.0)
        self._process, self._connection = process, parent

    def call(self, call: Call, arguments: Tuple[Any, ...], timeout: float) -> Tuple[Any, float]:
        """The call's result and its time in seconds; CallTimeout or CallFailure otherwise."""
        if self._process is None:
            self._start()
        assert self._connection is not None
        self._connection.send((call, arguments))
        if not self._connection.poll(timeout):
            self.stop(kill=True)
            raise CallTimeout(f"no result within {timeout:g} s")
        try:
            status, value, message, seconds = self._connection.recv()
        except EOFError:
            self.stop(kill=True)
            raise CallFailure("ChildDied", "the worker process ended during the call", 0.0)
        if status == "error":
            raise CallFailure(value, message, seconds)
        return value, seconds

    def stop(self, kill: bool = False) -> None:
        if self._process is None:
            return
        if kill:
            self._process.kill()
        else:
            try:
                assert self._connection is not None
                self._connection.send(None)
            except (OSError, BrokenPipeError):
                self._process.kill()
        self._process.join(timeout=5)
        if self._process.is_alive():
            self._process.kill()
            self._process.join()
        if self._connection is not None:
            self._connection.close()
        self._process, self._connection = None, None

    def __enter__(self) -> "ModuleWorker":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()
