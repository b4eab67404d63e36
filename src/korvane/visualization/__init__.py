"""Text renderings of quantum states and circuits.

The modules are imported on their own (``korvane.visualization.state_plots``,
``korvane.visualization.circuit_drawing``); this package imports none of them.
"""
