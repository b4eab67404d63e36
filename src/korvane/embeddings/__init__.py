"""Embeddings: classical data vectors as core-model circuits (feature maps, amplitude and basis embedding)."""
