"""A simulated exchange: the peer that the application's network tests and scripts/run talk to."""
