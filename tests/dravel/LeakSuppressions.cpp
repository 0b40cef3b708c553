// Fontconfig keeps its configuration cache for the life of the process; the
// leak checker of sanitizer builds is told so, and nothing else is hidden.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
