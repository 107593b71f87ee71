"""What each extension module registers in its field dictionary when it is loaded, read from
the loaded module itself and held against the manifests transcribed for the C++ tests."""

import collections
import ctypes
import importlib
import pathlib
import re

CPP_TESTS = pathlib.Path(__file__).resolve().parents[1] / "cpp"


def registered(module_name):
    """{name: (id, size, member count)} and the number of descriptors the module registered."""
    module = importlib.import_module(module_name)
    census = ctypes.CDLL(module.__file__).velo_field_dictionary_census
    census.restype = ctypes.c_size_t
    census.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    length = census(None, 0)
    text = ctypes.create_string_buffer(length + 1)
    assert census(text, len(text)) == length
    rows = [line.split() for line in text.value.decode().splitlines()]
    fields = {name: (int(fid, 16), int(size), int(count)) for fid, name, size, count in rows}
    return fields, len(rows)


def ordergate_manifest():
    members = collections.Counter()
    for name in ("ordergate_members", "members_query", "members_session", "members_basedata",
                 "members_command"):
        for line in (CPP_TESTS / "orderapi" / "dictionary" / f"{name}.txt").read_text().splitlines():
            if line and not line.startswith("#"):
                members[line.split()[0]] += 1
    fields = {}
    for line in (CPP_TESTS / "orderapi" / "dictionary" / "ordergate_fields.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            _, fid, name, size = line.split()
            fields[name] = (int(fid, 16), int(size), members[name])
    return fields


def quotegate_manifest():
    fields = {}
    for line in (CPP_TESTS / "level1api" / "data" / "expected_layout.txt").read_text().splitlines():
        if line.startswith("W "):
            _, name, fid, size, count = line.split()
            fields[name] = (int(fid, 16), int(size), int(count))
    return fields


def depthgate_manifest():
    text = (CPP_TESTS / "level2api" / "data" / "dictionary_tables.inc").read_text()
    rows = re.findall(r"^\s*F\(\d+, (0x[0-9A-Fa-f]+), (\w+), (\d+), (\d+)\)", text, re.M)
    return {name: (int(fid, 16), int(size), int(count)) for fid, name, size, count in rows}


def test_each_module_registers_its_own_dictionary_at_load():
    for module_name, manifest, count in (("_ordergate", ordergate_manifest(), 963),
                                         ("_quotegate", quotegate_manifest(), 66),
                                         ("_depthgate", depthgate_manifest(), 45)):
        fields, descriptors = registered(module_name)
        assert len(manifest) == count, module_name
        assert descriptors == count, module_name  # every name once, nothing of another module
        assert fields == manifest, module_name

