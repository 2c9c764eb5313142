// The system libraries below keep caches for the life of the process
// (fontconfig's configuration, X11 and SDL driver state); LeakSanitizer
// would report them at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n"
         "leak:libdbus-1.so\n"
         "leak:libfreetype.so\n";
}
