"""A run as one self-contained HTML page: the sequence diagram with every
datagram clickable, its header, bytes, fate, message and both sides' trace
lines around it, a timeline and both sides' counters. Built from the run
model (kivrun) and the diagram's SVG; see page.build_html."""
