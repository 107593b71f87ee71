"""Python classes over the flat functions of the extension module _quotegate."""
import _quotegate
import gateclasses

gateclasses.build(_quotegate, globals())
