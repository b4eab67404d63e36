"""TensorFlow integration: Keras layers on circuits and gradient estimators."""
