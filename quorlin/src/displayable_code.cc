// Displayable codes (placeholder until verification lands).
