// Labels and scanning.
