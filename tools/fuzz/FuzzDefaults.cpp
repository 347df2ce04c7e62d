// AddressSanitizer defaults for the fuzz targets (ASAN_OPTIONS still overrides each one).
// Freed memory waits in ASan's quarantine so that a use after free is caught; by default it
// holds 256 MB, which with the allocator's own overhead pushes a target far past the 256 MB
// RSS bound that the fuzz tests enforce. A use after free is still caught unless more than
// 16 MB were freed in between.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
