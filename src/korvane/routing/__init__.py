"""Backend routing: scoring, selection and execution with fallback."""
