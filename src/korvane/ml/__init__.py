"""Machine learning on quantum circuits: IonQ lowering, circuit caches and batch execution."""
