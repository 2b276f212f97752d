"""The KIV-TCP lab: one experiment (run.py) between two sides (sides.py)
of the side program kiv-lab-side; sweeps of many (sweep.py)."""
