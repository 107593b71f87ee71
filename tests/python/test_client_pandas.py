"""Records in pandas 3, as a trader's notebook holds them: a frame made of
order records filters by a code set's member with `==`, `isin` and `query`
as by the plain codes. pandas 3 without pyarrow keeps a text column as Python
`str` objects, made with `str()`: a member must read as its code there.

pandas comes from the virtual environment of the pinned tools of
tests/python/pandas/tools.txt: VELO_PANDAS_PYTHON names its interpreter
(CTest sets it; its entry python_pandas_tools makes the environment), by
default pandas-tools/bin/python of the build tree the modules come from."""
import json
import os
import pathlib
import subprocess

import pytest

import ordergate
import zephgate
from toolenv import tools_python
from waiting import GUARD


# Orders as the session copies them, in a frame; each filter by a member and
# by its code. Prints {filter: [OrderSysID, ...]} and the column's storage.
PROGRAM = """
import json, importlib.util
import pandas as pd
import ordergate
from zephgate.trader import OrderStatus, Trader

copy = Trader.kinds.copier("CVeloZephOrderField")
orders = []
for sys_id, status in [("1", "4"), ("2", "3"), ("3", "4"), ("4", "5"), ("5", "z")]:
    lent = ordergate.CVeloZephOrderField()
    lent.OrderSysID, lent.OrderStatus = sys_id, status
    orders.append(copy(lent))
df = pd.DataFrame(orders)
done, part = OrderStatus.AllTraded, OrderStatus.PartTraded
picked = {
    "== member": df[df.OrderStatus == done],
    "== code": df[df.OrderStatus == "4"],
    "isin members": df[df.OrderStatus.isin([done, part])],
    "isin codes": df[df.OrderStatus.isin(["4", "3"])],
    "query member": df.query("OrderStatus == @done"),
    "query code": df.query("OrderStatus == '4'"),
}
print(json.dumps({"picked": {name: list(rows.OrderSysID) for name, rows in picked.items()},
                  "storage": getattr(df.OrderStatus.dtype, "storage", str(df.OrderStatus.dtype)),
                  "pyarrow": importlib.util.find_spec("pyarrow") is not None,
                  "version": pd.__version__}))
"""



def test_a_frame_of_records_filters_by_a_code_set_member_as_by_its_code():
    python = tools_python("pandas", "VELO_PANDAS_PYTHON", "pandas")
    paths = dict.fromkeys(str(pathlib.Path(module.__file__).resolve().parents[up])
                          for module, up in ((zephgate, 1), (ordergate, 0)))
    ran = subprocess.run([python, "-c", PROGRAM], capture_output=True, text=True, timeout=4 * GUARD,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)))
    assert ran.returncode == 0, ran.stderr[-3000:]
    found = json.loads(ran.stdout)
    # The case of the fault: pandas 3, text held as Python objects.
    assert found["version"].startswith("3.") and not found["pyarrow"] and found["storage"] == "python", found
    assert found["picked"] == {"== member": ["1", "3"], "== code": ["1", "3"],
                               "isin members": ["1", "2", "3"], "isin codes": ["1", "2", "3"],
                               "query member": ["1", "3"], "query code": ["1", "3"]}
