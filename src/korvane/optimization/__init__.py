"""Circuit compilation for hardware targets."""
