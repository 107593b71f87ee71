"""Python classes over the flat functions of the extension module _ordergate."""
import _ordergate
import gateclasses

gateclasses.build(_ordergate, globals())
