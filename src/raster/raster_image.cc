// One-bit raster images.
