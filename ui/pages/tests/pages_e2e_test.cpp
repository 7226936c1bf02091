// Both pages against the real engine program.
