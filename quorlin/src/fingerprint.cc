// Key and pairwise fingerprints (placeholder until verification lands).
