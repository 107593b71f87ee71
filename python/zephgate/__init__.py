"""What the companion modules of this system share (`gateclasses`, which builds
their classes). The modules themselves stand at the top level: `ordergate`,
`quotegate` and `depthgate`, each over its extension module (`_ordergate`, ...)."""
