"""Python classes over the flat functions of the extension module _ordergate."""
import _ordergate
from zephgate import gateclasses

gateclasses.build(_ordergate, globals())
