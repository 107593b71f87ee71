"""Python classes over the flat functions of the extension module _depthgate."""
import _depthgate
from zephgate import gateclasses

gateclasses.build(_depthgate, globals())
