"""Progress lines for long work: a rate-limited single-line bar on a terminal,
plain timestamped lines in a log file (so `tail -f` shows a nohup run)."""

from __future__ import annotations

import sys
import time
from typing import Optional, TextIO


class Progress:
    """Counts `total` units of work and reports at most every `interval` seconds."""

    def __init__(self, label: str, total: Optional[int] = None, interval: Optional[float] = None,
                 stream: TextIO = sys.stderr) -> None:
        self.label = label
        self.total = total
        self.stream = stream
        # A log file gets a line a minute, a terminal a redraw every second.
        self.interval = interval if interval is not None else (1.0 if stream.isatty() else 60.0)
        self.done = 0
        self.initial = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.note = ""
        self.terminal = stream.isatty()

    def resume_at(self, done: int) -> None:
        """Work done before this run; the rate counts only this run's work."""
        self.done = self.initial = done

    def update(self, count: int = 1, note: str = "") -> None:
        self.done += count
        if note:
            self.note = note
        now = time.monotonic()
        if now - self.last >= self.interval or (self.total is not None and self.done >= self.total):
            self.last = now
            self._write()

    def _write(self) -> None:
        elapsed = time.monotonic() - self.start
        if self.total:
            fraction = min(1.0, self.done / self.total)
            finished_here = self.done - self.initial
            remaining = elapsed * (self.total - self.done) / finished_here if finished_here > 0 else 0.0
            width = 24
            bar = "#" * int(width * fraction) + "-" * (width - int(width * fraction))
            text = f"{self.label} [{bar}] {self.done}/{self.total} {elapsed:.0f}s (~{remaining:.0f}s left) {self.note}"
        else:
            text = f"{self.label} {self.done} {elapsed:.0f}s {self.note}"
        if self.terminal:
            self.stream.write("\r" + text[:160].ljust(160))
        else:
            self.stream.write(time.strftime("%H:%M:%S ") + text + "\n")
        self.stream.flush()

    def close(self) -> None:
        self._write()
        if self.terminal:
            self.stream.write("\n")
        self.stream.flush()


def log(message: str, stream: TextIO = sys.stderr) -> None:
    stream.write(time.strftime("%H:%M:%S ") + message + "\n")
    stream.flush()
