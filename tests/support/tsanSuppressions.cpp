// Link into a test that runs OpenCV under ThreadSanitizer: OpenCV's worker
// pool (TBB) and its image readers (GDAL) are not instrumented, so their
// internal synchronisation shows up as races and lock-order inversions that
// are not ours. The same holds for libzmq's I/O threads, which take over
// sockets and descriptors through the library's own mailboxes (and compare
// and format endpoint addresses through libstdc++'s out-of-line string and
// stream functions, whose reports show no libzmq frame), and for a plug-in
// unloaded on one thread and loaded again on another, which the loader
// orders under a lock of its own. Unused in other
// builds. Keep the list equal to tsan.supp, which scripts/sanitize.sh
// gives to every process of the suite.

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so.12\n"
         "called_from_lib:libgdal.so.32\n"
         "race:libtbb.so\n"
         "deadlock:libgdal.so\n"
         "race:libzmq.so\n"
         "race:std::__cxx11::basic_string<*>::compare\n"
         "race:std::basic_streambuf<*>::xsputn\n"
         "race:tarsin::PluginLibrary::~PluginLibrary\n";
}
