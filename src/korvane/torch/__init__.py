"""PyTorch integration: circuit layers differentiated on the native engine."""
