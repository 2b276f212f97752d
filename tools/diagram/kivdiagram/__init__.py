"""Sequence diagrams of a KIV-TCP run.

A capture of the run (read through tshark and the KIV-TCP dissector) gives
every datagram that reached the wire, with its time; the programs' own
traces give every PDU each side sent, the ones that the simulated loss
dropped before the wire included, and the client's wait rounds. This
package combines the two and draws one lane per side.
"""
