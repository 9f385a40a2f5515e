"""A `torch` stand-in with a CUDA namespace over made-up devices, for the viewer's CUDA
dialog on a machine without CUDA. Install it on the viewer module's `torch` name."""

import types


class _Cuda:
    def __init__(self, devices, current, available):
        self._devices, self._current, self._available = devices, current, available
        self.set_calls = []

    def is_available(self):
        return self._available

    def device_count(self):
        return len(self._devices)

    def get_device_properties(self, i):
        name, memory, major, minor = self._devices[i]
        return types.SimpleNamespace(name=name, total_memory=memory, major=major, minor=minor)

    def current_device(self):
        return self._current

    def set_device(self, i):
        self.set_calls.append(i)
        self._current = i


def fake_torch(devices=(), current=0, available=True):
    """`devices`: (name, total memory in bytes, major, minor) per device."""
    return types.SimpleNamespace(cuda=_Cuda(list(devices), current, available))
