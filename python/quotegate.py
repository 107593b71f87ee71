"""Python classes over the flat functions of the extension module _quotegate."""
import _quotegate
from zephgate import gateclasses

gateclasses.build(_quotegate, globals())
