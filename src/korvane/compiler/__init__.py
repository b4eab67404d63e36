"""Circuit compilation: native-gate decomposition, device topologies, placement and SWAP routing."""
