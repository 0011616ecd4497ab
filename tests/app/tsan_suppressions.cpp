// ThreadSanitizer's built-in suppressions for this test program. The inference runtime's and
// OpenCV's thread pools are not built with ThreadSanitizer, so their own synchronisation is
// invisible to it and it reports races inside them; the engine's threads are still checked.
// Unused in builds without ThreadSanitizer.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libonnxruntime.so.1\n"
           "race:libtbb.so.12\n";
}
