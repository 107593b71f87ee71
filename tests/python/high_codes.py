"""A program of test_native_records.py, run apart from the test (a fault here
may kill it): for every structure of one module with coded members, each
byte from 0x80 to 0xFF in all of them, made into a record natively. It
writes a line at each step, its imports included (so that the test's guard
sees it go on, however slowly a loaded machine runs it), a line "wrong: ..."
for each member that does not read as the raw code, then "done".

    python3 high_codes.py ordergate|quotegate|depthgate
"""
import importlib
import sys

# module -> (the client's module, its session class): the session's kinds read the structures
SESSIONS = {"ordergate": ("zephgate.trader", "Trader"), "quotegate": ("zephgate.quotes", "Quotes"),
            "depthgate": ("zephgate.depth", "Depth")}


def step(text):
    print(text, flush=True)


def raw_code(kinds, byte):
    """A byte that no code set knows, as a record holds it: read from the
    module's dictionary (bytes) as Latin-1, from its structure as the member
    reads (a surrogate above ASCII)."""
    return bytes([byte]).decode("latin-1" if kinds.as_dict else "utf-8", "surrogateescape")


def read_high_codes(module_name):
    step("started")
    module = importlib.import_module(module_name)
    step("imported %s" % module_name)
    client, session = SESSIONS[module_name]
    kinds = getattr(importlib.import_module(client), session).kinds
    step("imported %s" % client)
    for structure in kinds.structures():
        coded = [index for index, _ in kinds.coded(structure)]
        if not coded:
            continue
        make = kinds.native(structure)
        made = getattr(module, structure)()
        members = [kinds.members[structure][index] for index in coded]
        for byte in range(0x80, 0x100):
            for member in members:
                setattr(made, member, byte - 0x100)   # the setter takes a signed char
            record = make(made)
            for index, member in zip(coded, members):
                if record[index] != raw_code(kinds, byte) or type(record[index]) is not str:
                    step("wrong: %s.%s 0x%02X: %r" % (structure, member, byte, record[index]))
        step("read %s" % structure)
    step("done")


if __name__ == "__main__":
    read_high_codes(sys.argv[1])
