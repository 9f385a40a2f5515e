"""The streaming run's batch thread.

This is Python because it hands torch tensors from a sampler to the training thread.
"""

import queue
import threading
import time

__all__ = ["Producer"]

QUEUE_DEPTH = 3
POLL_SECONDS = 0.1
# A sampler that draws nothing this many times in a row has nothing to draw from.
MAX_EMPTY_DRAWS = 100


class Producer:
    """The streaming run's batch thread.

    Calls the run's sampler and hands each super batch to the training thread through a
    queue of three. The training thread takes batches with ``take``, which re-raises an
    error that ended the producer; ``signal_stop`` and ``join`` end it (the thread waits
    at most one poll interval in a put, so a join never waits on a full queue).
    """

    def __init__(self, sampler, size):
        self.sampler = sampler
        self.size = size
        self.queue = queue.Queue(maxsize=QUEUE_DEPTH)
        self.stop_event = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        empty_draws = 0
        try:
            while not self.stop_event.is_set():
                coords, targets = self.sampler(self.size)
                if coords is None:
                    empty_draws += 1
                    if empty_draws >= MAX_EMPTY_DRAWS:
                        raise ValueError(
                            f"the batch sampler drew no valid pixel {MAX_EMPTY_DRAWS} times "
                            "in a row; nothing to train on"
                        )
                    continue
                empty_draws = 0
                self._put((coords, targets))
        except Exception as error:
            print(f"Producer Thread Error: {error}")
            self.error = error

    def _put(self, item):
        while not self.stop_event.is_set():
            try:
                self.queue.put(item, timeout=POLL_SECONDS)
                return
            except queue.Full:
                pass

    def _raise_if_ended(self):
        alive = self.thread.is_alive()
        if self.error is not None:
            raise self.error
        if not alive and self.queue.empty():
            raise RuntimeError("The streaming batch producer ended without a batch")

    def wait_ready(self):
        while self.queue.empty():
            self._raise_if_ended()
            time.sleep(POLL_SECONDS)

    def take(self):
        while True:
            try:
                return self.queue.get(timeout=POLL_SECONDS)
            except queue.Empty:
                self._raise_if_ended()

    def signal_stop(self):
        self.stop_event.set()

    def join(self):
        self.stop_event.set()
        while True:
            self._drain()
            self.thread.join(timeout=POLL_SECONDS)
            if not self.thread.is_alive():
                break
        self._drain()

    def _drain(self):
        while not self.queue.empty():
            try:
                self.queue.get_nowait()
            except queue.Empty:
                pass
