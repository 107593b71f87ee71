"""Python classes over the flat functions of the extension module _depthgate."""
import _depthgate
import gateclasses

gateclasses.build(_depthgate, globals())
