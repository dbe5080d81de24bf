// Replaced by the POSIX implementation of the platform layer.
