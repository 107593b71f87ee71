"""Imports the three modules and prints the API versions."""
import depthgate
import ordergate
import quotegate

print("ordergate", ordergate.CVeloZephTraderApi.GetApiVersion())
print("quotegate", quotegate.CVeloZephXMdApi.GetApiVersion())
print("depthgate", depthgate.CVeloZephLev2MdApi.GetApiVersion())
