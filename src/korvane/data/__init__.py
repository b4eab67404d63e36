"""Classical training data: the dataset service client and dataset loading."""
