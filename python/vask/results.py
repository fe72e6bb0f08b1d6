"""Record classes that the engine returns results as."""
