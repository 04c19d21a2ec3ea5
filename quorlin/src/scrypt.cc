// scrypt (placeholder until verification lands).
