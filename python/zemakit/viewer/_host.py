"""The loaded viewer module, whose names the method modules look up when they run.

The viewer's methods live in modules of their own; they reach the toolkit, its choosers
and message boxes, the reader class and the window helpers through the viewer module's
names, so that one replaced there (by a host or a test) is the one every method uses, also
when the viewer runs as the main program.
"""

module = None
