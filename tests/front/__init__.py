"""The Zeph test front: the server-side peer of the client's tests.

`front.zeph` encodes, decodes and scrambles packages; `front.server` holds the
threaded `ZephFront` (front and name-server roles); `front.run` runs it as a
process driven by JSON lines for the C++ tests.  Nothing here uses the
client's code.
"""
